// @vitest-environment jsdom
// A dialog's focus as a keyboard user meets it: closing gives the focus back
// to the button that opened it, whether the dialog's field takes the focus
// itself (autoFocus, as the unlock dialog's password), the frame picks the
// first field (as the sign-in dialog), or the dialog replaced another.
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../testing/render";
import { Modal, PasswordField } from "./ui";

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
