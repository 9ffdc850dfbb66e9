// @vitest-environment jsdom
// Keys typed at once after the click that opens a dialog, while the dialog
// is not shown yet (as on a busy machine): they reach its field in their
// order once its frame has put the focus there, as typed into it (a
// character, Backspace, Tab to the next field, Enter submitting the form or
// calling the field's own handler, Shift+Tab and Escape as the focus trap
// takes them); none reaches the button that opened it. A dialog whose fields
// are filled when its data comes, or whose first stage gives way to another,
// takes them once it says it is ready, and a Tab handed over selects the text
// of the field it reaches; one that shows a loading stage (a Spinner or a
// Loading text) takes them once what it loads is shown. A dialog closed
// before it is shown drops them, and so does one that a key handed to it
// closes (the keys after that key); at most MAX_HELD are held, and the dialog
// says how many more were not kept; a dialog that does not take the focus, or
// is not ready, in time keeps them (the page says so) and a mouse press
// meanwhile ends the holding. React runs here as in a page (no act()): the
// held keys are handed over between its updates, as keys typed one after
// another.
import { useState } from "react";
import { toast } from "sonner";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Loading, Modal, PasswordField, Spinner } from "../components/ui";
import { useModalStore, type ModalKind } from "../stores/modal";
import { holdingKeys, MAX_HELD, MAX_WAIT_MS } from "./typeAhead";

const calls: { submitted: { email: string; password: string }[]; unlocked: string[]; opener: string[]; joined: number } = { submitted: [], unlocked: [], opener: [], joined: 0 };
/** Lets the dialogs show: every kind (true), none, or one kind only. */
let show: (on: boolean | ModalKind) => void = () => {};

function SignIn() {
  return (
    <Modal label="Sign in" initialFocus="input">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const f = new FormData(e.currentTarget);
          calls.submitted.push({ email: String(f.get("email")), password: String(f.get("password")) });
        }}
      >
        <input aria-label="Email address" name="email" />
        <input aria-label="Password" name="password" type="password" />
        <button type="submit">Sign in</button>
      </form>
    </Modal>
  );
}

function Unlock() {
  const [pw, setPw] = useState("");
  return (
    <Modal label="Connect Wallet">
      <PasswordField value={pw} onChange={setPw} placeholder="Wallet password" onEnter={() => calls.unlocked.push(pw)} autoFocus />
    </Modal>
  );
}

/** Whether the chooser's button closes it before it opens the sign-in (as the sign-in required dialog's Sign In does). */
let chooseCloses = false;
/** A dialog whose button with the focus (as the unlock's Set Up Wallet) opens the sign-in dialog in its place. */
function Choose() {
  const go = () => {
    if (chooseCloses) useModalStore.getState().close();
    useModalStore.getState().open("Auth");
  };
  return (
    <Modal label="Sign in required">
      <button onClick={go} autoFocus>Go on</button>
    </Modal>
  );
}

/** How the loading dialog shows what it waits for: a Loading text, a Spinner, or a Spinner and then, with its content, another part that loads after it. */
let loadingStage: "text" | "spinner" | "chained" = "text";
/** Brings the loading dialog to its next step: 1 its data has come (and, chained, a part of it still loads), 2 that part too. */
let loadStep: (step: number) => void = () => {};
/** A dialog that loads its data first, with only its Close while it loads (as Join Club). */
function Loads() {
  const [step, setStep] = useState(0);
  loadStep = setStep;
  if (step === 0) return <Modal label="Join Club">{loadingStage === "text" ? <Loading /> : <Spinner />}</Modal>;
  return (
    <Modal label="Join Club">
      <button onClick={() => useModalStore.getState().close()}>Cancel</button>
      <button onClick={() => calls.joined++}>Join now</button>
      {loadingStage === "chained" && step === 1 && <Loading text="Loading members…" />}
    </Modal>
  );
}

/** Fills the profile dialog's fields, as its data coming does. */
let fill: () => void = () => {};
/** A dialog whose fields are filled when its data comes, ready for keys only then (as the profile editor). */
function Profile() {
  const [v, setV] = useState<{ name: string; email: string } | null>(null);
  fill = () => setV({ name: "Player", email: "player@example.test" });
  const field = (k: "name" | "email", label: string, type = "text") => (
    <input aria-label={label} type={type} value={v?.[k] ?? ""} onChange={(e) => setV({ name: "", email: "", ...v, [k]: e.target.value })} />
  );
  return (
    <Modal label="Edit Profile" ready={v !== null}>
      {field("name", "Name")}
      {field("email", "Email", "email")}
    </Modal>
  );
}

/** Ends the staged dialog's first stage. */
let settle: () => void = () => {};
/** A dialog whose first stage (a field, while it checks) gives way to another (a button that opens the sign-in), ready only then (as the wallet's connection without a wallet). */
function Staged() {
  const [checking, setChecking] = useState(true);
  settle = () => setChecking(false);
  return (
    <Modal label="Connect" ready={!checking}>
      {checking ? <input aria-label="Checking field" autoFocus /> : <button onClick={() => useModalStore.getState().open("Auth")} autoFocus>Set up</button>}
    </Modal>
  );
}

/** The page: buttons opening each dialog through the modal store; a dialog shows only once the test lets it (`show`). */
function Page() {
  const modal = useModalStore((s) => s.modal);
  const [shownKind, setShown] = useState<boolean | ModalKind>(false);
  show = setShown;
  const shown = shownKind === true || shownKind === modal?.type;
  const opener = (kind: "Auth" | "ConnectWallet" | "LoginRequired" | "EditProfile" | "WalletSetup" | "JoinClub", name: string) => (
    <button onClick={() => useModalStore.getState().open(kind)} onKeyDown={(e) => calls.opener.push(e.key)}>{name}</button>
  );
  return (
    <>
      {opener("Auth", "Sign In")}
      {opener("ConnectWallet", "Connect Wallet")}
      {opener("LoginRequired", "Like")}
      {opener("EditProfile", "Edit Profile")}
      {opener("WalletSetup", "Connect")}
      {opener("JoinClub", "Join")}
      {shown && modal?.type === "Auth" && <SignIn />}
      {shown && modal?.type === "ConnectWallet" && <Unlock />}
      {shown && modal?.type === "LoginRequired" && <Choose />}
      {shown && modal?.type === "EditProfile" && <Profile />}
      {shown && modal?.type === "WalletSetup" && <Staged />}
      {shown && modal?.type === "JoinClub" && <Loads />}
    </>
  );
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** Waits (at most 2 s) until `cond` holds. */
async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 200 && !cond(); i++) await wait(10);
  expect(cond(), what).toBe(true);
}

const active = () => document.activeElement as HTMLElement;
const named = (name: string) => document.querySelector<HTMLElement>(`[aria-label="${name}"]`) ?? [...document.querySelectorAll("button")].find((b) => b.textContent === name)!;
const valueOf = (name: string) => (named(name) as HTMLInputElement).value;

/** A key as the browser hands it to the focused element. */
function key(k: string, o: { code?: string; shiftKey?: boolean } = {}) {
  const code = o.code ?? (k.length === 1 ? `Key${k.toUpperCase()}` : k);
  active().dispatchEvent(new KeyboardEvent("keydown", { key: k, code, shiftKey: o.shiftKey, bubbles: true, cancelable: true }));
  active().dispatchEvent(new KeyboardEvent("keyup", { key: k, code, shiftKey: o.shiftKey, bubbles: true, cancelable: true }));
}
/** Keys: text, with "\t" Tab, "\b" Backspace, "\n" Enter, "⇤" Shift+Tab as the desktop window gives it, "⎋" Escape. */
function type(keys: string) {
  const special: Record<string, [string, { code?: string; shiftKey?: boolean }]> = {
    "\t": ["Tab", {}], "\b": ["Backspace", {}], "\n": ["Enter", {}], "⇤": ["Unidentified", { code: "Tab", shiftKey: true }], "⎋": ["Escape", {}],
  };
  for (const c of keys) {
    const [k, o] = special[c] ?? [c, {}];
    key(k, o);
  }
}
/** A click on the button NAME, as the browser gives it: the focus on it, then the click. */
function click(name: string) {
  const b = named(name);
  b.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
  b.focus();
  b.click();
}

let root: Root;
let host: HTMLElement;
const actFlag = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let actBefore: boolean | undefined;

describe("keys typed while a dialog opens", () => {
  beforeAll(() => {
    actBefore = actFlag.IS_REACT_ACT_ENVIRONMENT;
    actFlag.IS_REACT_ACT_ENVIRONMENT = false;
  });
  afterAll(() => void (actFlag.IS_REACT_ACT_ENVIRONMENT = actBefore));
  beforeEach(async () => {
    // A laid-out page: the focus handling skips elements without boxes, and jsdom lays out none.
    vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    calls.submitted = [];
    calls.unlocked = [];
    calls.opener = [];
    calls.joined = 0;
    chooseCloses = false;
    loadingStage = "text";
    host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    root.render(<Page />);
    await until(() => !!named("Sign In"), "the page is up");
  });
  afterEach(async () => {
    useModalStore.getState().close();
    await wait(0);
    root.unmount();
    host.remove();
    vi.restoreAllMocks();
    vi.useRealTimers();
    expect(holdingKeys()).toBe(false);
  });

  /** Clicks OPENER, types KEYS before the dialog shows, then shows it and waits until the keys are handed over. */
  async function typedAtOnce(opener: string, keys: string) {
    click(opener);
    type(keys);
    await wait(20); // the dialog comes late
    expect(calls.opener, "keys that reached the opener").toEqual([]);
    show(true);
    await until(() => !holdingKeys(), "the held keys are handed over");
  }

  /** Clicks OPENER, types KEYS before the dialog shows, then shows it: they stay held while its data has not come. */
  async function typedBeforeItsData(opener: string, keys: string) {
    click(opener);
    type(keys);
    show(true);
    await until(() => !!document.querySelector('[role="dialog"]'), "the dialog is shown");
    await wait(20); // its data comes late
    expect(holdingKeys(), "the keys held until its data has come").toBe(true);
  }

  it("Enter on a button that opens another dialog: the keys after it wait for that one and go into it", async () => {
    click("Like");
    type("\nplayer");
    show("LoginRequired");
    await until(() => useModalStore.getState().modal?.type === "Auth", "the sign-in dialog opened");
    await wait(20); // it comes late
    expect(holdingKeys(), "the keys after Enter held for it").toBe(true);
    show(true);
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(active()).toBe(named("Email address"));
    expect(valueOf("Email address")).toBe("player");
    expect(calls.opener).toEqual([]);
  });

  it("Enter on a button that closes its dialog and then opens another: the keys after it go into that one", async () => {
    chooseCloses = true;
    click("Like");
    type("\nplayer");
    show(true);
    await until(() => useModalStore.getState().modal?.type === "Auth", "the sign-in dialog opened");
    await until(() => !holdingKeys(), "the held keys are handed over");
    await until(() => valueOf("Email address") === "player", "the keys after Enter in the sign-in field");
    expect(calls.opener).toEqual([]);
  });

  it.each(["text", "spinner", "chained"] as const)("a dialog that shows a loading stage (%s) holds the keys until what it loads is shown, and they act on that: Tab Tab Enter presses its Join now", async (stage) => {
    loadingStage = stage;
    await typedBeforeItsData("Join", "\t\t\n");
    loadStep(1);
    if (stage === "chained") {
      await wait(20);
      expect(holdingKeys(), "the keys held while a part of it still loads").toBe(true);
      loadStep(2);
    }
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(calls.joined, "Join now pressed").toBe(1);
    expect(useModalStore.getState().modal?.type, "the dialog still open").toBe("JoinClub");
    expect(active()).toBe(named("Join now"));
    expect(calls.opener).toEqual([]);
  });

  it.each<[string, string, string, () => void]>([
    ["Enter on the loaded dialog's Cancel", "Join", "\t\nab\n", () => loadStep(1)],
    ["Escape", "Sign In", "ab⎋cd\n", () => {}],
  ])("the keys left after a key handed to the dialog closed it (%s) are dropped, none reaching the page", async (_, opener, keys, load) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    click(opener);
    type(keys);
    show(true);
    await until(() => !!document.querySelector('[role="dialog"]') || !holdingKeys(), "the dialog is shown");
    load();
    await until(() => !holdingKeys(), "the holding ended");
    await wait(20);
    expect(useModalStore.getState().modal, "a dialog open after the keys").toBeNull();
    expect(calls.opener, "keys that reached the button behind").toEqual([]);
    expect(active()).toBe(named(opener));
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("keys typed while a dialog opened were dropped: a key handed to the dialog closed it"));
  });

  it.each<[string, string, string, string, () => void]>([
    ["characters go into the first field", "Sign In", "typed-at-once", "Email address", () => expect(valueOf("Email address")).toBe("typed-at-once")],
    ["Backspace deletes before the caret", "Sign In", "plx\bayer", "Email address", () => expect(valueOf("Email address")).toBe("player")],
    ["Tab goes on to the next field and Enter submits the form", "Sign In", "player@example.test\tcorrect-horse\n", "Password", () => {
      expect(valueOf("Email address")).toBe("player@example.test");
      expect(calls.submitted).toEqual([{ email: "player@example.test", password: "correct-horse" }]);
    }],
    ["a field of the page's own state takes them, and its Enter sees all of them", "Connect Wallet", "correct-horse-9\n", "Wallet password", () => {
      expect(valueOf("Wallet password")).toBe("correct-horse-9");
      expect(calls.unlocked).toEqual(["correct-horse-9"]);
    }],
    ["Shift+Tab as the desktop window gives it goes round inside the dialog", "Sign In", "⇤⇤⇤", "Password", () => expect(active().closest('[role="dialog"]')).not.toBeNull()],
  ])("%s", async (_, opener, keys, focusedAt, then) => {
    await typedAtOnce(opener, keys);
    await until(() => active() === named(focusedAt), `the focus on ${focusedAt} (it is on ${active().getAttribute("aria-label") ?? active().textContent})`);
    then();
    expect(calls.opener).toEqual([]);
  });

  it("Escape held with the keys closes the dialog and gives the focus back to its opener", async () => {
    await typedAtOnce("Sign In", "ab⎋");
    await until(() => !document.querySelector('[role="dialog"]'), "the dialog closed");
    await until(() => active() === named("Sign In"), "the focus back on Sign In");
  });

  it("keys typed once the dialog has the focus are not held", async () => {
    await typedAtOnce("Sign In", "a");
    const e = new KeyboardEvent("keydown", { key: "b", code: "KeyB", bubbles: true, cancelable: true });
    named("Email address").dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
    expect(valueOf("Email address")).toBe("a");
  });

  it("a dialog closed before it is shown drops what it held; the keys after it reach the page", async () => {
    click("Sign In");
    type("lost");
    useModalStore.getState().close();
    expect(holdingKeys()).toBe(false);
    key("x");
    expect(calls.opener).toEqual(["x"]);
    show(true);
    useModalStore.getState().open("Auth");
    await until(() => !holdingKeys(), "the new dialog took the focus");
    await until(() => active() === named("Email address"), "the focus on the field");
    expect(valueOf("Email address")).toBe("");
  });

  it("a dialog filled when its data comes takes the keys once filled, and a Tab selects the field's text as a real Tab does", async () => {
    await typedBeforeItsData("Edit Profile", "\tabcd\tq@example.test");
    expect(valueOf("Name")).toBe("");
    fill();
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(valueOf("Name")).toBe("abcd");
    expect(valueOf("Email")).toBe("q@example.test");
    expect(calls.opener).toEqual([]);
  });

  it("a dialog whose first stage gives way to another takes the keys in the stage it settles on: Enter on its button, the rest in the dialog that opens", async () => {
    click("Connect");
    type("\nplayer");
    show(true);
    await until(() => active() === named("Checking field"), "the first stage has the focus");
    await wait(20);
    expect(valueOf("Checking field"), "keys typed into the stage that goes").toBe("");
    settle();
    await until(() => useModalStore.getState().modal?.type === "Auth", "Enter pressed the second stage's button");
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(valueOf("Email address")).toBe("player");
  });

  it(`holds at most ${MAX_HELD} keys, and the dialog says how many more were not kept`, async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await typedAtOnce("Sign In", "k".repeat(MAX_HELD + 5));
    await until(() => valueOf("Email address").length === MAX_HELD, `${MAX_HELD} characters in the field`);
    const notice = document.querySelector('[role="dialog"] [data-testid="keys-not-kept"]');
    expect(notice?.textContent).toMatch(new RegExp(`^5 keys typed before this dialog appeared were not kept \\(at most ${MAX_HELD} are\\)`));
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(`5 keys typed while a dialog opened were dropped: more than ${MAX_HELD}`));
    // The next dialog has nothing to say.
    useModalStore.getState().close();
    await wait(0);
    await typedAtOnce("Sign In", "k");
    expect(document.querySelector('[data-testid="keys-not-kept"]')).toBeNull();
  });

  it("a dialog not shown in time keeps the keys, the page says so, and they go into it when it comes; so does one shown but not ready, until it is", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const info = vi.spyOn(toast, "info");
    const dismiss = vi.spyOn(toast, "dismiss");
    click("Sign In");
    type("ab");
    vi.advanceTimersByTime(MAX_WAIT_MS);
    expect(holdingKeys(), "the keys still held").toBe(true);
    expect(info).toHaveBeenCalledWith("The dialog is taking long to open", expect.objectContaining({ description: expect.stringContaining("What you type is kept for it") }));
    type("cd");
    vi.useRealTimers();
    await wait(20);
    expect(calls.opener, "keys that reached the page behind").toEqual([]);
    show(true);
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(valueOf("Email address")).toBe("abcd");
    expect(dismiss).toHaveBeenCalled();

    useModalStore.getState().close();
    await wait(0);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    click("Edit Profile");
    type("\tab");
    // React's updates go on meanwhile (they wait for no timer).
    for (let i = 0; i < 200 && !document.querySelector('[role="dialog"]'); i++) await new Promise((r) => setImmediate(r));
    expect(holdingKeys(), "held for its data").toBe(true);
    info.mockClear();
    vi.advanceTimersByTime(MAX_WAIT_MS);
    vi.useRealTimers();
    await wait(20);
    expect(holdingKeys(), "the keys still held for its data").toBe(true);
    expect(valueOf("Name"), "keys typed into the dialog before its data").toBe("");
    expect(info).toHaveBeenCalledWith("The dialog is taking long to open", expect.objectContaining({ description: expect.stringContaining("It is still loading") }));
    // Its data comes: the fill, then the keys (Tab selects the name, "ab" replaces it).
    fill();
    await until(() => !holdingKeys(), "the held keys are handed over");
    expect(valueOf("Name")).toBe("ab");
  });

  it("the holding ends when a mouse press comes first: the keys go to the element focused then", async () => {
    click("Sign In");
    type("ab");
    named("Connect Wallet").dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    await until(() => !holdingKeys(), "the holding ended");
    expect(calls.opener).toEqual(["a", "b"]);
  });
});
