// What keeps the UI from the backend besides its live queries, as a store.
import { create } from "zustand";

/** A failure that has lasted since `since` (milliseconds since 1970). */
export interface Problem {
  since: number;
  text: string;
}

// What keeps the UI from the service besides its live queries: the session
// start-up that gets no answer (it is retried; the session is kept), and the
// backend access token that could not be had (its exchange failed or was refused).
interface ServiceState {
  session: Problem | null;
  access: Problem | null;
  setSession(text: string | null): void;
  setAccess(text: string | null): void;
}

const next = (cur: Problem | null, text: string | null): Problem | null =>
  text === null ? null : { since: cur?.since ?? Date.now(), text };

export const useServiceStore = create<ServiceState>((set) => ({
  session: null,
  access: null,
  setSession: (text) => set((s) => ({ session: next(s.session, text) })),
  setAccess: (text) => set((s) => ({ access: next(s.access, text) })),
}));
