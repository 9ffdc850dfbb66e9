// @vitest-environment jsdom
// The chat composer's attachment control as a keyboard user meets it.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../../../shared/testing/render";
import { ChatView } from "./chat";

describe("the chat's attach control", () => {
  afterEach(async () => {
    await cleanup();
    vi.restoreAllMocks();
  });

  it("is a button in the tab order that opens the file chooser of images and videos", async () => {
    const host = await render(
      <ChatView target={{ kind: "dm", conversationId: "c1" }} title="Friend" onBack={() => {}} emptyText="Say hello" />,
      { "chat.getConversation": null, "chat.listMessages": { page: [], continueCursor: "", isDone: true } },
    );
    const named = [...host.querySelectorAll<HTMLElement>("[aria-label]")].filter((e) => e.getAttribute("aria-label") === "Attach image or video");
    expect(named.length).toBe(1);
    const control = named[0];
    // A button: Tab reaches it, Enter and Space press it (the browser's own keys of a button).
    expect(control.tagName).toBe("BUTTON");
    expect(control.tabIndex).toBe(0);
    expect(control.hidden || control.closest("[hidden]") !== null).toBe(false);
    const chooser = host.querySelector<HTMLInputElement>('input[type="file"]')!;
    expect(chooser.accept).toBe("image/*,video/*");
    const opened = vi.spyOn(chooser, "click").mockImplementation(() => {});
    await act(async () => control.click());
    expect(opened).toHaveBeenCalledTimes(1);
  });
});
