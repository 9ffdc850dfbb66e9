// What the UI's component tests share (test code only; no screen imports
// it): a backend stand-in whose live queries answer from a table, and a
// render into the test's document that is undone after each test.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { Args, BackendClient, ServiceHealth } from "../backend/client";
import { BackendProvider } from "../backend/react";

/** Each function's answer to its live queries (a function gets the arguments); calls not in the table stay unanswered. */
export type Answers = Record<string, unknown | ((args: Args) => unknown)>;

/** What the stand-in's mutations do: `mutation` answers each (null when it gives nothing). */
export interface FakeCalls {
  mutation?(name: string, args: Args): unknown;
}

/**
 * A backend client whose live queries answer from `answers` at once and again
 * after each mutation (as the real client reads them again); mutations answer
 * what `calls.mutation` gives (null without it), actions null.
 */
export function fakeBackend(answers: Answers, calls: FakeCalls = {}): BackendClient {
  const health: ServiceHealth = { unreachableSince: null, error: null, waiting: 0 };
  const live = new Set<() => void>();
  const answer = (name: string, args: Args) => {
    const a = answers[name];
    return typeof a === "function" ? (a as (args: Args) => unknown)(args) : a;
  };
  return {
    query: async <T,>(name: string, args: Args) => answer(name, args) as T,
    subscribe<T>(name: string, args: Args, onValue: (v: T) => void) {
      if (!(name in answers)) return () => {};
      const emit = () => onValue(answer(name, args) as T);
      emit();
      live.add(emit);
      return () => void live.delete(emit);
    },
    mutation: async <T,>(name: string, args: Args) => {
      try {
        return ((await calls.mutation?.(name, args)) ?? null) as T;
      } finally {
        for (const emit of [...live]) emit();
      }
    },
    action: async <T,>() => null as T,
    setAuth: () => {},
    health: () => health,
    onHealth: () => () => {},
    retry: () => {},
    waitForRetry: () => Promise.resolve(),
  };
}

// React's act() warns unless the environment says that it is a test.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: { root: Root; host: HTMLElement }[] = [];

/** Renders `ui` with the backend stand-in into a fresh element of the document; returns that element. */
export async function render(ui: ReactNode, answers: Answers = {}, calls: FakeCalls = {}): Promise<HTMLElement> {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  mounted.push({ root, host });
  await act(async () => root.render(<BackendProvider client={fakeBackend(answers, calls)}>{ui}</BackendProvider>));
  return host;
}

/** Unmounts everything render() mounted (call it after each test). */
export async function cleanup(): Promise<void> {
  for (const { root, host } of mounted.splice(0)) {
    await act(async () => root.unmount());
    host.remove();
  }
}

/** Lets pending promises and the updates they cause run. */
export const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
