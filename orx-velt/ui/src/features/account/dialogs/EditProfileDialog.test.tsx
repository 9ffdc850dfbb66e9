// @vitest-environment jsdom
// The profile editor's fill from the profile when that comes after the
// dialog: a field the user typed into meanwhile keeps what was typed, the
// others take the profile's values.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { Args, BackendClient } from "../../../shared/backend/client";
import { BackendProvider } from "../../../shared/backend/react";
import { fakeBackend, settle } from "../../../shared/testing/render";
import { EditProfileDialog } from "./EditProfileDialog";

let root: Root | null = null;
let host: HTMLElement | null = null;

describe("Edit Profile with its profile late", () => {
  afterEach(async () => {
    await act(async () => root?.unmount());
    host?.remove();
    root = host = null;
  });

  it("fills the fields from the profile but the one typed into before it came", async () => {
    // The profile's answer waits until `answer` is called.
    let answer = () => {};
    const base = fakeBackend({ "users.getMe": { nickname: "Player", bio: "Stored bio", location: "Seoul" } });
    const client: BackendClient = {
      ...base,
      subscribe<T>(name: string, args: Args, onValue: (v: T) => void) {
        if (name !== "users.getMe") return base.subscribe(name, args, onValue);
        let end = () => {};
        answer = () => void (end = base.subscribe(name, args, onValue));
        return () => end();
      },
    };
    host = document.body.appendChild(document.createElement("div"));
    const r = (root = createRoot(host));
    await act(async () => r.render(<BackendProvider client={client}><EditProfileDialog /></BackendProvider>));
    const field = (label: string) => host!.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[aria-label="${label}"]`)!;
    // The user types a name before the profile came.
    await act(async () => {
      const name = field("Name") as HTMLInputElement;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(name, "Typed name");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => answer());
    await settle();
    expect(field("Name").value, "the name typed").toBe("Typed name");
    expect(field("Bio").value).toBe("Stored bio");
    expect(field("Location").value).toBe("Seoul");
  });
});
