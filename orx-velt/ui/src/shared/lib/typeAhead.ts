// Keys typed while a dialog opens. The click that opens a dialog and the keys
// typed at once after it reach the page in their order, but the dialog's
// field takes the focus only once the dialog is shown: when that comes late
// (a busy machine, a dialog that waits for its data or is held back), the
// first keys went to the element focused before it, the button that opened
// it, and were lost. So from the dialog's opening (the modal store's open)
// until its frame has put the focus in it and the dialog is ready to take
// keys (`dialogHasFocus`, `dialogReady`: a dialog whose fields are filled
// when its data comes, or whose first stage gives way to another, is ready
// once they are, and one that shows a loading stage in place of what it
// loads once that has come), the keys that come are held here, none reaching
// the page, and then handed in their order to the focused element as if
// typed there:
// each as a keydown that the page's handlers see (the dialog's focus trap
// and Escape, a field's own Enter), then, unless a handler prevented it,
// what the browser does with it: a character goes into a text field,
// Backspace deletes before the caret, Enter submits the field's form (or
// presses a button), Space presses a button, Tab and Shift+Tab move the
// focus inside the dialog and select the text of the field they reach.
// At most MAX_HELD keys are held: the dialog says how many more were not
// kept (`useKeysNotKept`). The held keys are dropped when the dialog closes
// before it takes the focus, and so are those left when a key handed to it
// closes it (Enter on its Cancel): none goes on to where the focus went.
// None ever goes to the page behind the dialog: a dialog not shown, or shown
// but not ready, after MAX_WAIT_MS keeps them, and the page says where the
// user sees it that what is typed waits for the dialog. A mouse press
// meanwhile ends the holding (the keys go where the focus is, before the
// press acts: the page behind a dialog not shown, the dialog as it is).
// Drops and the wait's end are told on the console too.
import { useSyncExternalStore } from "react";
import { toast } from "sonner";
import { tabbable } from "./focus";
import { isTabKey } from "./keys";

export const MAX_HELD = 200;
export const MAX_WAIT_MS = 5_000;

type KeyInit = Pick<KeyboardEventInit, "location" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey" | "repeat"> & { key: string; code: string };
type Held = { key: KeyInit } | { text: string };

/** The held keys; null while no dialog is opening. */
let queue: Held[] | null = null;
let dropped = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
/** The dialog has the focus: the held keys are being handed to it. */
let handing = false;
/** The dialog has the focus but is not ready to take keys yet. */
let waitingReady = false;
/** MAX_WAIT_MS have passed since the dialog's opening (the page says that the keys wait). */
let overdue = false;
/** A key handed over closed the dialog: the keys after it are dropped. */
let closedByKey = false;
/** A field of a type without a selection (email, number) whose whole text a handed-over Tab selected, until it is edited. */
let wholeSelected: HTMLInputElement | HTMLTextAreaElement | null = null;
/** The rounds of handing over begun, the last one the only one going on. */
let rounds = 0;
/** A key this module dispatches itself, which its own listeners let pass. */
let dispatching = false;

function hold(e: Event, item?: Held) {
  if (dispatching || !queue) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (!item) return;
  if (queue.length < MAX_HELD) queue.push(item);
  else setNotKept(++dropped);
}

/** The keys past MAX_HELD not kept for the dialog opening last, and who watches that number. */
let notKept = 0;
const watchers = new Set<() => void>();
function setNotKept(n: number) {
  if (n === notKept) return;
  notKept = n;
  for (const w of watchers) w();
}
/** How many keys typed while the open dialog opened were not kept (more than MAX_HELD came before it was shown); 0 for none. */
export const useKeysNotKept = () =>
  useSyncExternalStore((w) => (watchers.add(w), () => void watchers.delete(w)), () => notKept);

const MODIFIER = /^(Shift|Control|Alt|AltGraph|Meta|CapsLock|Fn)$/;
const onKeyDown = (e: KeyboardEvent) =>
  hold(e, MODIFIER.test(e.key) || e.isComposing ? undefined : {
    key: { key: e.key, code: e.code, location: e.location, shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey, repeat: e.repeat },
  });
// A text that comes without a key of its own (an input method's) is held as typed.
const onBeforeInput = (e: InputEvent) => hold(e, e.data && e.inputType.startsWith("insert") ? { text: e.data } : undefined);
const onOther = (e: Event) => hold(e);
// A press elsewhere before the dialog took the focus: the keys typed before it go where the focus is, before the press acts.
const onPress = () => !dispatching && queue && !handing && hand();
const LISTENERS: [string, (e: never) => void][] = [
  ["keydown", onKeyDown], ["keypress", onOther], ["keyup", onOther], ["beforeinput", onBeforeInput], ["pointerdown", onPress],
];

function listen(on: boolean) {
  // On the window in the capture phase: before every listener of the document and the page.
  for (const [type, fn] of LISTENERS) (on ? window.addEventListener : window.removeEventListener)(type, fn as EventListener, true);
}

/** The toast saying that the keys typed wait for a dialog still opening. */
const SLOW_TOAST = "keys-wait-for-dialog";
/** Says that what is typed waits for the dialog: one not shown yet, or one shown that is still loading. */
function tellSlow() {
  toast.info("The dialog is taking long to open", {
    id: SLOW_TOAST,
    duration: Infinity,
    description: waitingReady
      ? "It is still loading: what you type is kept until it has loaded. A click gives it to the dialog as it is."
      : "What you type is kept for it. Click elsewhere to type into the page instead.",
  });
}

function stop(reason?: string) {
  if (!queue) return;
  if (dropped) console.warn(`${dropped} keys typed while a dialog opened were dropped: more than ${MAX_HELD} came before it took the focus`);
  if (reason && queue.length) console.warn(`${queue.length} keys typed while a dialog opened were dropped: ${reason}`);
  queue = null;
  dropped = 0;
  handing = false;
  waitingReady = false;
  overdue = false;
  closedByKey = false;
  wholeSelected = null;
  if (timer) clearTimeout(timer);
  timer = null;
  toast.dismiss(SLOW_TOAST);
  listen(false);
}

/** A dialog starts opening: the keys from now on are held until it has the focus (a dialog already opening keeps what it holds). */
export function dialogOpening() {
  if (queue && !handing) return;
  if (queue) {
    // A held key (Enter on a button) opened another dialog (also in place of its own, which it closed): the keys after it are its own.
    handing = false;
    waitingReady = false;
    overdue = false;
    closedByKey = false;
  } else {
    queue = [];
    dropped = 0;
    setNotKept(0);
    listen(true);
  }
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    if (!queue || handing) return;
    // Not shown yet, or shown but not ready (its data did not come): the
    // keys stay held for it, and the user is told so.
    overdue = true;
    console.warn(`the dialog ${waitingReady ? "was not ready for keys" : "did not take the focus"} within ${MAX_WAIT_MS / 1000} s: the ${queue.length} keys typed meanwhile wait for it`);
    tellSlow();
  }, MAX_WAIT_MS);
}

/**
 * The dialog closed: what it held before it took the focus is dropped, and
 * so are the keys left when one handed to it closed it (unless that key
 * opened another dialog in its place, which takes them).
 */
export function dialogClosed() {
  setNotKept(0);
  if (queue && !handing) stop("the dialog closed before it took the focus");
  else if (queue) closedByKey = true;
}

/**
 * The dialog's frame has put the focus in it: the held keys go to the
 * focused element, in their order, now or, for a dialog not `ready` yet, once
 * it says it is (`dialogReady`).
 */
export function dialogHasFocus(ready = true) {
  if (!queue || handing) return;
  if (ready) return hand();
  waitingReady = true;
  // Shown past the wait, but still loading: the page says so from now on.
  if (overdue) tellSlow();
}

/** The dialog that has the focus is ready to take keys (its fields filled, its stage settled). */
export function dialogReady() {
  if (queue && !handing && waitingReady) hand();
}

/** Hands the held keys, in their order, to the focused element, then holds no more. */
function hand() {
  handing = true;
  waitingReady = false;
  toast.dismiss(SLOW_TOAST);
  const round = ++rounds;
  if (timer) clearTimeout(timer);
  timer = null;
  // After the frame's commit (the focus trap listens by then); between two
  // keys the page's updates of the one before (a dialog it opened or
  // closed, the focus it moved) are done, as between two keys typed. A key
  // that opened another dialog ends this round: the keys after it wait for
  // that dialog's own.
  const current = () => queue !== null && handing && round === rounds;
  void (async () => {
    await null;
    while (current() && queue!.length) {
      if (closedByKey) return stop("a key handed to the dialog closed it");
      const item = queue!.shift()!;
      try {
        if ("text" in item) insert(focused(), item.text);
        else press(item.key);
      } catch (e) {
        console.error("a key typed while a dialog opened could not be handed over:", e);
      }
      await null;
    }
    if (current()) stop();
  })();
}

/** Whether keys are held now (a dialog is opening). */
export const holdingKeys = () => queue !== null;

const focused = (): HTMLElement => (document.activeElement as HTMLElement | null) ?? document.body;

function press(init: KeyInit) {
  const el = focused();
  const e = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true, composed: true });
  dispatching = true;
  try {
    el.dispatchEvent(e);
  } finally {
    dispatching = false;
  }
  if (!e.defaultPrevented) act(el, init);
}

const TEXT_TYPES = new Set(["text", "search", "email", "password", "tel", "url", "number"]);
type TextField = HTMLInputElement | HTMLTextAreaElement;
const isTextField = (el: Element): el is TextField =>
  (el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && TEXT_TYPES.has(el.type))) && !el.readOnly && !el.disabled;
const isButton = (el: Element) => el instanceof HTMLButtonElement || (el instanceof HTMLInputElement && ["button", "submit", "reset", "checkbox", "radio"].includes(el.type));
/** A key that types one character (a letter, a digit, a sign, a blank), not a shortcut. */
const isCharacter = (k: KeyInit) => [...k.key].length === 1 && !k.ctrlKey && !k.metaKey;

/** What the browser does with a key at `el` when no handler prevented it (only the keys a dialog's fields and buttons take). */
function act(el: HTMLElement, k: KeyInit) {
  if (isTabKey(k)) {
    if (!k.ctrlKey && !k.altKey && !k.metaKey) moveFocus(el, !!k.shiftKey);
  } else if (isTextField(el)) {
    if (k.key === "Backspace") backspace(el);
    else if (k.key === "Enter") el instanceof HTMLTextAreaElement ? insert(el, "\n") : submit(el);
    else if (isCharacter(k)) insert(el, k.key);
  } else if ((k.key === "Enter" && (isButton(el) || (el instanceof HTMLAnchorElement && el.href))) || (k.key === " " && isButton(el))) {
    el.click();
  }
}

/**
 * Tab: the next (Shift: the one before) of the controls of the dialog
 * holding the focus, round at its ends; as a real Tab does, the text of the
 * field it reaches is selected (what is typed next replaces it).
 */
function moveFocus(el: HTMLElement, back: boolean) {
  const items = tabbable((el.closest('[role="dialog"]') as HTMLElement | null) ?? document.body);
  if (!items.length) return;
  const i = items.indexOf(el);
  const next = i < 0 ? items[back ? items.length - 1 : 0] : items[(i + (back ? -1 : 1) + items.length) % items.length];
  next.focus();
  if (next instanceof HTMLInputElement && TEXT_TYPES.has(next.type) && document.activeElement === next) {
    next.select();
    wholeSelected = next.selectionStart === null ? next : null;
  }
}

/** The selection of a field, or its end for a field without one (email, number). */
function selection(el: TextField): [number, number] {
  if (el === wholeSelected) return [0, el.value.length];
  try {
    if (el.selectionStart !== null && el.selectionEnd !== null) return [el.selectionStart, el.selectionEnd];
  } catch {
    // a field type without a selection
  }
  return [el.value.length, el.value.length];
}

/** Replaces the text from `from` to `to` with `text`, as typing does: the caret after it, an input event (which the page's handlers take). */
function edit(el: TextField, from: number, to: number, text: string, inputType: string) {
  wholeSelected = null;
  const value = el.value;
  if (el.maxLength >= 0) text = text.slice(0, Math.max(0, el.maxLength - (value.length - (to - from))));
  if (!text && from === to) return;
  // The prototype's setter: the page's own record of the value (React's) still holds the old one, so the input event counts as a change.
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value.slice(0, from) + text + value.slice(to));
  try {
    el.setSelectionRange(from + text.length, from + text.length);
  } catch {
    // a field type without a selection
  }
  el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType, data: text || null }));
}

function insert(el: HTMLElement, text: string) {
  if (!isTextField(el)) return;
  const [from, to] = selection(el);
  edit(el, from, to, text, "insertText");
}

function backspace(el: TextField) {
  const [from, to] = selection(el);
  if (from !== to) edit(el, from, to, "", "deleteContentBackward");
  else if (from > 0) edit(el, from - (/[\uDC00-\uDFFF]/.test(el.value[from - 1]) && from > 1 ? 2 : 1), from, "", "deleteContentBackward");
}

/** Enter in a field: its form's implicit submission (through its default button, unless that is disabled). */
function submit(el: TextField) {
  const form = el.form;
  if (!form) return;
  const controls = Array.from(form.elements);
  const button = controls.find((c): c is HTMLButtonElement | HTMLInputElement => (c instanceof HTMLButtonElement || c instanceof HTMLInputElement) && c.type === "submit");
  if (button) {
    if (!button.disabled) form.requestSubmit(button);
  } else if (controls.filter((c) => c instanceof HTMLInputElement && TEXT_TYPES.has(c.type)).length <= 1) {
    form.requestSubmit();
  }
}
