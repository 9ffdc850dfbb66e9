// Common controls: spinners and loading texts, the error text, the modal
// frame with its focus handling, the copy button, the password field and the
// menu button.
import { createContext, useCallback, useContext, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode, type RefObject } from "react";
import { tabbable } from "../lib/focus";
import { isTabKey } from "../lib/keys";
import { dialogHasFocus, dialogReady, MAX_HELD, useKeysNotKept } from "../lib/typeAhead";
import { useModalStore } from "../stores/modal";
import { Icon } from "./icons";

/**
 * What a dialog's content tells its frame: a part of it is loading (the call
 * says so, the function it gives back that the part has loaded). The frame
 * is not ready for the keys typed while it opened until none is.
 */
type LoadingReport = () => () => void;
const DialogLoading = createContext<LoadingReport | null>(null);
/** The frame of a dialog (useDialogFocus's `loading`) around its content, so that the content's loading parts hold the keys typed while it opened. */
export const DialogLoadingFrame = DialogLoading.Provider;

/**
 * A part of a dialog's content that is loading while `loading`: the keys typed
 * while the dialog opened wait until it has loaded (see useDialogFocus).
 * Outside a dialog it does nothing.
 */
export function useLoadingInDialog(loading = true) {
  const report = useContext(DialogLoading);
  // In the commit that shows the part: before the frame's effect that hands the keys over.
  useLayoutEffect(() => (loading && report ? report() : undefined), [loading, report]);
}

/** A spinner; in a dialog, a part still loading (the keys typed while it opened wait for it). */
export function Spinner() {
  useLoadingInDialog();
  return <span className="spinner" role="status" aria-label="Loading" />;
}
/** The text of a part still loading ("Loading…"); in a dialog, the keys typed while it opened wait for it. */
export function Loading({ text = "Loading…" }: { text?: string }) {
  useLoadingInDialog();
  return <p role="status">{text}</p>;
}
export const CenteredSpinner = () => (
  <div className="center">
    <Spinner />
  </div>
);

/**
 * An error told to the user, drawn in the error colour (framed with `box`)
 * as the element `as` names; it is an alert, so a screen reader announces it
 * when it appears. `testId` names it for the checks.
 */
export function ErrorText({ as: Tag = "p", box, className, testId, children }: { as?: "p" | "small" | "span" | "div"; box?: boolean; className?: string; testId?: string; children: ReactNode }) {
  const look = box ? "error-box" : "error";
  return (
    <Tag className={className ? `${look} ${className}` : look} role="alert" data-testid={testId}>
      {children}
    </Tag>
  );
}

/** A menu button whose menu is open (see MenuButton). */
const OPEN_MENU = "[data-menu-open]";

/** The dialogs open, the one opened last (on top) at the end: only its keys count. */
const openDialogs: HTMLElement[] = [];

/**
 * The modal's keyboard focus: on opening, focus moves into the dialog (its
 * field that takes the focus itself, autoFocus, else the first element
 * matching `initial` when given, else its first control, else the dialog
 * itself); Tab and Shift+Tab cycle inside it;
 * Escape calls `onEscape` (left out where the dialog cannot be dismissed),
 * unless it is meant for a menu open inside the dialog; a dialog opened over
 * it (a viewer over the Post) takes the keys while it is open;
 * on closing, focus returns to the element that had it when the dialog
 * opened, when that is still on the page. A dialog that replaces another
 * hands the same element on. The keys typed while the dialog opened, held
 * until now, then go to the element it focused (shared/lib/typeAhead), once
 * the dialog is `ready` for them and no part of its content is loading (a
 * dialog whose fields are filled when its data comes, or whose first stage
 * gives way to another, is ready once they are; one that shows a spinner or
 * a loading text in place of what it loads, once that is gone; the focus is
 * where the dialog puts it then). It gives back the report of its content's
 * loading parts, which the frame hands its content (DialogLoadingFrame).
 */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, onEscape?: () => void, initial?: string, ready = true): LoadingReport {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const readyNow = useRef(ready);
  readyNow.current = ready;
  // The parts of the content loading now (counted as they report, before
  // the effects below read it), and a render when that count comes to or
  // leaves none.
  const loadingParts = useRef(0);
  const [anyLoading, setAnyLoading] = useState(false);
  const loading = useCallback<LoadingReport>(() => {
    loadingParts.current++;
    setAnyLoading(true);
    return () => {
      loadingParts.current--;
      setAnyLoading(loadingParts.current > 0);
    };
  }, []);
  const isReady = () => readyNow.current && loadingParts.current === 0;
  // The element focused as the dialog opens, taken at its first render: by
  // the time the effect runs, a field of the dialog that takes the focus
  // itself (autoFocus) has it.
  const [atOpening] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  // That field, as the dialog's commit leaves the focus: a dialog that this
  // one replaces gives the focus back to its opener (in its effect's
  // cleanup) before this one's effect runs.
  const own = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const at = document.activeElement;
    own.current = at instanceof HTMLElement && ref.current?.contains(at) ? at : null;
  }, [ref]);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const now = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Where the element of the opening went with a dialog this one replaced,
    // the one that dialog gave the focus back to (focused now).
    const opener = atOpening?.isConnected && !dialog.contains(atOpening) ? atOpening : now && !dialog.contains(now) ? now : null;
    if (!dialog.contains(document.activeElement)) {
      const wanted = own.current?.isConnected ? own.current : initial ? tabbable(dialog).find((el) => el.matches(initial)) : undefined;
      (wanted ?? tabbable(dialog)[0] ?? dialog).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog) return;
      // An open menu inside the dialog closes first (its own keys handle it).
      if (e.key === "Escape" && e.target instanceof Element && e.target.closest(OPEN_MENU)) return;
      if (e.key === "Escape" && escape.current) {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (!isTabKey(e)) return;
      const items = tabbable(dialog);
      if (items.length === 0) {
        e.preventDefault();
        dialog.focus();
        return;
      }
      const first = items[0], last = items[items.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || !dialog.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !dialog.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    openDialogs.push(dialog);
    document.addEventListener("keydown", onKey, true);
    dialogHasFocus(isReady());
    return () => {
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      document.removeEventListener("keydown", onKey, true);
      if (opener && opener.isConnected) opener.focus();
    };
  }, [ref]);
  // After the commit that made it ready (its fields filled, what it loaded
  // shown, the focus where that stage puts it). A part that ends loading as
  // another begins in the same commit leaves it not ready.
  useEffect(() => {
    if (isReady()) dialogReady();
  }, [ready, anyLoading]); // eslint-disable-line react-hooks/exhaustive-deps
  return loading;
}

/**
 * A mouse press on a dialog's backdrop, beside the dialog: it calls `close`
 * (none: a dialog that cannot be dismissed), and its default, which would
 * move the focus to the page's body after the frame gave it back (or out of
 * a dialog that stays), is prevented.
 */
export const onBackdropPress = (close?: () => void) => (e: ReactMouseEvent) => {
  if (e.target !== e.currentTarget) return;
  e.preventDefault();
  close?.();
};

/** Said in the dialog when more keys were typed while it opened than the page keeps for it. */
export function KeysNotKept() {
  const n = useKeysNotKept();
  if (!n) return null;
  return (
    <ErrorText testId="keys-not-kept">
      {n} {n === 1 ? "key" : "keys"} typed before this dialog appeared {n === 1 ? "was" : "were"} not kept (at most {MAX_HELD} are): check what you typed here.
    </ErrorText>
  );
}

/**
 * The frame of every dialog: backdrop, close button and Escape call onClose
 * unless locked. The keys typed while it opened wait until it is `ready` and
 * its content shows no Spinner or Loading (see useDialogFocus); more than
 * the page keeps are said at its top.
 */
export function Modal({ children, onClose, locked, label, initialFocus, ready }: { children: ReactNode; onClose?: () => void; locked?: boolean; label?: string; initialFocus?: string; ready?: boolean }) {
  const close = useModalStore((s) => s.close);
  const doClose = onClose ?? close;
  const ref = useRef<HTMLDivElement>(null);
  const loading = useDialogFocus(ref, locked ? undefined : doClose, initialFocus, ready);
  return (
    <div className="overlay" onMouseDown={onBackdropPress(locked ? undefined : doClose)}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={label} ref={ref} tabIndex={-1}>
        {!locked && (
          <button className="close ghost" aria-label="Close" onClick={doClose}>
            <Icon name="close" />
          </button>
        )}
        <KeysNotKept />
        <DialogLoadingFrame value={loading}>{children}</DialogLoadingFrame>
      </div>
    </div>
  );
}

export function CopyButton({ text, ms = 1500, label = "Copy", role }: { text: string; ms?: number; label?: string; role?: "menuitem" }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), ms);
    return () => clearTimeout(t);
  }, [done, ms]);
  return (
    <button
      role={role}
      data-keep-open={role === "menuitem" ? "" : undefined}
      onClick={() => {
        void navigator.clipboard?.writeText(text).catch(() => {});
        setDone(true);
      }}
    >
      {done ? <><Icon name="check" /> Copied</> : label}
    </button>
  );
}

/** A password input with its show/hide button; `autoFocus` takes the focus when it appears (a dialog's one field). */
export function PasswordField({ value, onChange, placeholder, onEnter, label, autoFocus }: { value: string; onChange(v: string): void; placeholder: string; onEnter?: () => void; label?: string; autoFocus?: boolean }) {
  const [show, setShow] = useState(false);
  return (
    <div className="row">
      <input
        autoFocus={autoFocus}
        aria-label={label ?? placeholder}
        type={show ? "text" : "password"}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && onEnter?.()}
        style={{ flex: 1 }}
      />
      <button type="button" className="ghost" aria-label={show ? "Hide password" : "Show password"} onClick={() => setShow(!show)}>
        <Icon name={show ? "eyeOff" : "eye"} />
      </button>
    </div>
  );
}

/** Calls onOutside on a mouse press outside the element while active (menus and drop-downs). */
export function useOutsideClick(ref: RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const h = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onOutside();
    document.addEventListener("mousedown", h);
    return () => document.removeEventListener("mousedown", h);
  }, [active]); // eslint-disable-line react-hooks/exhaustive-deps
}

const MENU_ITEMS = '[role="menuitem"]:not([disabled])';

/**
 * A button and the menu it opens: the button tells that it opens a menu and
 * whether it is open; opening moves focus to the first item (ArrowUp on the
 * button: to the last); ArrowDown and ArrowUp move through the items
 * circularly, Home and End to the ends; Escape closes the menu and puts focus
 * back on the button, and so does choosing an item (except one marked
 * `data-keep-open`); a mouse press outside and Tab close it. A horizontal
 * menu (a row or a wrapping grid of items) also moves with ArrowRight and
 * ArrowLeft, in the reading direction. Inside a dialog, Escape closes only
 * the menu. The items are the elements with role="menuitem" among
 * `children`; `head` is shown above them and is no part of the menu;
 * `menuClassName` and `menuStyle` place and shape the popup.
 */
export function MenuButton({ label, content, className = "ghost", menuLabel, head, testId, onClose, orientation = "vertical", menuClassName, menuStyle, children }: {
  label: string;
  content: ReactNode;
  className?: string;
  menuLabel?: string;
  head?: ReactNode;
  testId?: string;
  onClose?: () => void;
  orientation?: "vertical" | "horizontal";
  menuClassName?: string;
  menuStyle?: CSSProperties;
  children: ReactNode;
}) {
  const [open, setOpen] = useState<false | "first" | "last">(false);
  const root = useRef<HTMLSpanElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const id = useId();
  const items = () => Array.from(menu.current?.querySelectorAll<HTMLElement>(MENU_ITEMS) ?? []);
  const close = (refocus: boolean) => {
    if (refocus) button.current?.focus();
    setOpen(false);
    onClose?.();
  };
  useOutsideClick(root, !!open, () => close(false));
  useEffect(() => {
    if (!open) return;
    const list = items();
    (open === "last" ? list[list.length - 1] : list[0])?.focus();
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  const onMenuKey = (e: ReactKeyboardEvent) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLElement);
    const move = (i: number) => (e.preventDefault(), list[(i + list.length) % list.length]?.focus());
    const rtl = getComputedStyle(e.currentTarget).direction === "rtl";
    const across = orientation === "horizontal" && (e.key === "ArrowRight" || e.key === "ArrowLeft");
    const next = e.key === "ArrowDown" || (across && (e.key === "ArrowRight") !== rtl);
    if (next) move(at + 1);
    else if (e.key === "ArrowUp" || across) move(at < 0 ? -1 : at - 1);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(-1);
    else if (e.key === "Escape") (e.preventDefault(), e.stopPropagation(), close(true));
    else if (isTabKey(e)) close(true); // focus goes on from the button
  };
  return (
    <span ref={root} style={{ position: "relative" }} data-menu-open={open ? "" : undefined}>
      <button
        ref={button}
        type="button"
        className={className}
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={!!open}
        aria-controls={open ? id : undefined}
        data-testid={testId}
        onClick={() => (open ? close(false) : setOpen("first"))}
        onKeyDown={(e) => {
          if (e.key !== "ArrowDown" && e.key !== "ArrowUp") {
            if (e.key === "Escape" && open) (e.preventDefault(), e.stopPropagation(), close(true));
            return;
          }
          e.preventDefault();
          const last = e.key === "ArrowUp";
          if (!open) return setOpen(last ? "last" : "first");
          const list = items();
          (last ? list[list.length - 1] : list[0])?.focus();
        }}
      >
        {content}
      </button>
      {open && (
        <div
          className={menuClassName ? `menu ${menuClassName}` : "menu"}
          style={menuStyle}
          ref={menu}
          onKeyDown={onMenuKey}
          onClick={(e) => {
            const item = (e.target as HTMLElement).closest(MENU_ITEMS);
            if (item && !item.hasAttribute("data-keep-open")) close(true);
          }}
        >
          {head}
          <div role="menu" id={id} aria-label={menuLabel ?? label} aria-orientation={orientation} className="menu-items">
            {children}
          </div>
        </div>
      )}
    </span>
  );
}
