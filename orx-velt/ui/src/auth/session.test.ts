import { describe, expect, it } from "vitest";
import { consumeSignInState, newSignInState } from "./session";

describe("social sign-in state", () => {
  it.each<[string, (s: string, now: number) => boolean]>([
    ["issued state is accepted once", (s, now) => consumeSignInState(s, now) && !consumeSignInState(s, now)],
    ["unknown state is refused", (_s, now) => !consumeSignInState("0".repeat(32), now)],
    ["missing state is refused", (_s, now) => !consumeSignInState(null, now)],
    ["expired state is refused", (s, now) => !consumeSignInState(s, now + 16 * 60 * 1000)],
  ])("%s", (_name, check) => {
    const now = 1_700_000_000_000;
    const s = newSignInState(now);
    expect(s).toMatch(/^[0-9a-f]{32}$/);
    expect(check(s, now)).toBe(true);
  });
});
