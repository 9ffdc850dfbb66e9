// @vitest-environment jsdom
// A dialog's focus as a keyboard user meets it: closing gives the focus back
// to the button that opened it, whether the dialog's field takes the focus
// itself (autoFocus, as the unlock dialog's password), the frame picks the
// first field (as the sign-in dialog), or the dialog replaced another; Tab
// and Shift+Tab stay inside the dialog and close a menu, also as the desktop
// window's web view reports Shift+Tab (the key "Unidentified", the code "Tab").
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../testing/render";
import { isTabKey } from "../lib/keys";
import { MenuButton, Modal, PasswordField } from "./ui";

type Shown = "none" | "own" | "frame" | "second";

/** A page with a button that opens `first`; the dialogs' buttons open the second dialog or close. */
function Page({ first }: { first: Shown }) {
  const [shown, setShown] = useState<Shown>("none");
  const close = () => setShown("none");
  return (
    <>
      <button onClick={() => setShown(first)}>Open</button>
      {shown === "own" && (
        <Modal label="Own focus" onClose={close}>
          <PasswordField value="" onChange={() => {}} placeholder="Password" autoFocus />
        </Modal>
      )}
      {shown === "frame" && (
        <Modal label="Frame's focus" onClose={close} initialFocus="input">
          <button onClick={() => setShown("second")}>Next</button>
          <input aria-label="Email" />
        </Modal>
      )}
      {shown === "second" && (
        <Modal label="Second" onClose={close}>
          <PasswordField value="" onChange={() => {}} placeholder="Code" autoFocus />
        </Modal>
      )}
    </>
  );
}

const byText = (t: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === t)!;
const press = (el: Element) => act(async () => void el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
const escape = () => act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));

describe("a dialog's focus", () => {
  // A laid-out page: the focus handling skips elements without boxes, and jsdom lays out none.
  beforeEach(() => void vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList));
  afterEach(async () => {
    await cleanup();
    vi.restoreAllMocks();
  });

  it.each<[string, Shown, string, boolean]>([
    ["whose field takes the focus itself", "own", "Password", false],
    ["whose frame focuses the first field", "frame", "Email", false],
    ["that another replaced", "frame", "Code", true],
  ])("%s goes to its field and back to the opener on Escape", async (_, first, field, replace) => {
    await render(<Page first={first} />);
    const opener = byText("Open");
    opener.focus();
    await press(opener);
    if (replace) await press(byText("Next"));
    expect(document.activeElement?.getAttribute("aria-label")).toBe(field);
    await escape();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

/** The key reports of Tab: the name and code a browser gives, and the desktop web view's Shift+Tab. */
const TAB_REPORTS: [string, { key: string; code: string }][] = [
  ["key and code Tab", { key: "Tab", code: "Tab" }],
  ["key Unidentified, code Tab", { key: "Unidentified", code: "Tab" }],
  ["key Tab without a code", { key: "Tab", code: "" }],
];

/** A Tab keydown at the focused element (the body when none); true when its default was prevented. */
async function tab(report: { key: string; code: string }, shiftKey: boolean): Promise<boolean> {
  const e = new KeyboardEvent("keydown", { ...report, shiftKey, bubbles: true, cancelable: true });
  await act(async () => void (document.activeElement ?? document.body).dispatchEvent(e));
  return e.defaultPrevented;
}

describe("Tab", () => {
  it.each<[{ key: string; code: string }, boolean]>([
    [{ key: "Tab", code: "Tab" }, true],
    [{ key: "Unidentified", code: "Tab" }, true],
    [{ key: "Tab", code: "" }, true],
    [{ key: "Unidentified", code: "KeyQ" }, false],
    [{ key: "Escape", code: "Escape" }, false],
    [{ key: "Unidentified", code: "" }, false],
  ])("%o is Tab: %s", (report, is) => expect(isTabKey(report)).toBe(is));

  beforeEach(() => void vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList));
  afterEach(async () => {
    await cleanup();
    vi.restoreAllMocks();
  });

  it.each(TAB_REPORTS)("as %s cycles inside a dialog, from its ends and from outside", async (_, report) => {
    await render(
      <>
        <button>Outside</button>
        <Modal label="Cycle" onClose={() => {}}>
          <input aria-label="Field" />
          <button>Last</button>
        </Modal>
      </>,
    );
    const name = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;
    // The frame's Close comes first, then the field and the last button.
    document.querySelector<HTMLElement>('[aria-label="Close"]')!.focus();
    expect(await tab(report, true)).toBe(true);
    expect(name()).toBe("Last");
    expect(await tab(report, false)).toBe(true);
    expect(name()).toBe("Close");
    byText("Outside").focus();
    expect(await tab(report, true)).toBe(true);
    expect(name()).toBe("Last");
    byText("Outside").focus();
    expect(await tab(report, false)).toBe(true);
    expect(name()).toBe("Close");
    // Inside, away from the ends, the browser moves the focus itself.
    document.querySelector<HTMLElement>('[aria-label="Field"]')!.focus();
    expect(await tab(report, true)).toBe(false);
  });

  it.each(TAB_REPORTS)("as %s closes a menu and gives the focus to its button", async (_, report) => {
    await render(
      <MenuButton label="Options" content="Options">
        <button role="menuitem">One</button>
        <button role="menuitem">Two</button>
      </MenuButton>,
    );
    const button = document.querySelector<HTMLElement>('[aria-label="Options"]')!;
    await press(button);
    expect(document.activeElement?.textContent).toBe("One");
    byText("Two").focus();
    await tab(report, true);
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(button);
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });
});
