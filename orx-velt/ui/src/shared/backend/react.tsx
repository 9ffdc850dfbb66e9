// The backend client in React: its provider, and the hooks of live queries
// (of lists too), mutations, actions, paginated queries and the refusals of
// a view's actions.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { failureText, type Args, type BackendClient } from "./client";
import { answerOf, listOf, pageOf, type Page, type Shape } from "./answers";

const Ctx = createContext<BackendClient | null>(null);

export function BackendProvider({ client, children }: { client: BackendClient; children: ReactNode }) {
  return <Ctx.Provider value={client}>{children}</Ctx.Provider>;
}

export function useBackend(): BackendClient {
  const c = useContext(Ctx);
  if (!c) throw new Error("BackendProvider missing");
  return c;
}

/**
 * What a list type passes to useQuery: a never that no call can give, so that
 * a list read through useQuery does not compile (a list is read with
 * useListQuery, which takes only a list).
 */
type NotAList<T> = [Extract<T, readonly unknown[]>] extends [never] ? [] : [listsUseListQuery: never];

/**
 * Live query of one value (not of a list: see useListQuery), read as
 * `shape`: null when the backend answers null or something not of the shape
 * (answers/answerOf); undefined while loading or when skipped.
 */
export function useQuery<T>(name: string, args: Args | "skip", shape: Shape<T>, ..._notAList: NotAList<T>): T | null | undefined {
  const answer = useLiveQuery<unknown>(name, args);
  return useMemo(() => (answer === undefined ? undefined : answerOf(answer, name, shape)), [answer, name, shape]);
}

function useLiveQuery<T>(name: string, args: Args | "skip"): T | undefined {
  const client = useBackend();
  const key = args === "skip" ? "skip" : JSON.stringify(args);
  const [state, setState] = useState<{ key: string; value: T | undefined }>({ key, value: undefined });
  useEffect(() => {
    if (key === "skip") return;
    return client.subscribe<T>(name, JSON.parse(key), (value) => setState({ key, value }));
  }, [client, name, key]);
  return state.key === key ? state.value : undefined;
}

/**
 * Live query of a list of `item`s: it takes only a list, whose items that
 * are not of their shape are left out, and anything else (null, where the
 * backend has no list to give, an object, a text, a number) is an empty
 * list (answers/listOf); undefined while loading or when skipped.
 */
export function useListQuery<T>(name: string, args: Args | "skip", item: Shape<T>): T[] | undefined {
  const list = useListOrNullQuery<T>(name, args, item);
  return list === null ? listOf<T>(list, name, item) : list;
}

/**
 * Live query of a list whose function answers null when what it lists does
 * not exist (a game's achievements by the game's slug): null stays null, and
 * any other answer is read as useListQuery reads it.
 */
export function useListOrNullQuery<T>(name: string, args: Args | "skip", item: Shape<T>): T[] | null | undefined {
  const answer = useLiveQuery<unknown>(name, args);
  return useMemo(() => (answer == null ? answer : listOf<T>(answer, name, item)), [answer, name, item]);
}

export const useMutation = <A extends Args, T = unknown>(name: string) => {
  const client = useBackend();
  return useCallback((args: A) => client.mutation<T>(name, args), [client, name]);
};
export const useAction = <A extends Args, T = unknown>(name: string) => {
  const client = useBackend();
  return useCallback((args: A) => client.action<T>(name, args), [client, name]);
};

/**
 * The refusal of a view's last action, told beside that action: run(at, call,
 * fallback) forgets the last refusal, awaits `call` and, when it fails, keeps
 * its text (the backend's message, else `fallback`: failureText) for `at`,
 * the action's place (a row's id, a field's name); it answers whether the
 * call succeeded. failure(at) is the text kept for `at`, else null (also
 * when nothing failed, and for no place at all: `at` undefined); clear(at)
 * forgets it (as an edit of the action's input does).
 */
export function useRefusal() {
  const [failed, setFailed] = useState<{ at: string; text: string } | null>(null);
  const run = useCallback(async (at: string, call: () => Promise<unknown>, fallback: string): Promise<boolean> => {
    setFailed(null);
    try {
      await call();
      return true;
    } catch (e) {
      setFailed({ at, text: failureText(e, fallback) });
      return false;
    }
  }, []);
  const clear = useCallback((at: string) => setFailed((f) => (f?.at === at ? null : f)), []);
  const failure = (at: string | undefined): string | null => (failed !== null && at !== undefined && failed.at === at ? failed.text : null);
  return { run, failure, clear };
}

export type PaginationStatus = "LoadingFirstPage" | "LoadingMore" | "CanLoadMore" | "Exhausted";

/**
 * Paginated live query: pages of `initial` then `loadMore(n)` items of
 * `item`, those not of its shape left out; an answer that is no page is an
 * empty last page (answers/pageOf).
 */
export function usePaginatedQuery<T>(name: string, args: Args | "skip", initial: number, item: Shape<T>) {
  const client = useBackend();
  const key = args === "skip" ? "skip" : JSON.stringify(args);
  const [sizes, setSizes] = useState<{ key: string; list: number[] }>({ key, list: [initial] });
  const list = sizes.key === key ? sizes.list : [initial];
  const [pages, setPages] = useState<{ key: string; pages: (Page<T> | undefined)[] }>({ key, pages: [] });
  useEffect(() => {
    if (key === "skip") return;
    const base = JSON.parse(key) as Args;
    let cancelled = false;
    const results: (Page<T> | undefined)[] = [];
    const unsubs: (() => void)[] = [];
    const subscribePage = (i: number, cursor: string | null) => {
      unsubs.push(
        client.subscribe<unknown>(name, { ...base, paginationOpts: { numItems: list[i], cursor } }, (answer) => {
          if (cancelled) return;
          const p = pageOf<T>(answer, name, item);
          results[i] = p;
          setPages({ key, pages: [...results] });
          if (i + 1 < list.length && unsubs.length === i + 1 && !p.isDone) subscribePage(i + 1, p.continueCursor);
        }),
      );
    };
    subscribePage(0, null);
    return () => {
      cancelled = true;
      unsubs.forEach((u) => u());
    };
  }, [client, name, key, list.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps
  const got = pages.key === key ? pages.pages : [];
  const loaded = got.filter(Boolean) as Page<T>[];
  const results = useMemo(() => loaded.flatMap((p) => p.page), [loaded]);
  let status: PaginationStatus;
  if (key === "skip" || loaded.length === 0) status = "LoadingFirstPage";
  else if (loaded.length < list.length && !loaded[loaded.length - 1].isDone) status = "LoadingMore";
  else status = loaded[loaded.length - 1].isDone ? "Exhausted" : "CanLoadMore";
  const loadMore = useCallback((n: number) => setSizes({ key, list: [...list, n] }), [key, list]);
  return { results, status, loadMore };
}

/**
 * The end of a paginated list: a ref for an element after its items, and
 * `n` more items loaded whenever that element comes within `margin` of the
 * viewport while more can be loaded.
 */
export function useEndLoader(status: PaginationStatus, loadMore: (n: number) => void, n: number, margin?: string) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = end.current;
    if (!el || status !== "CanLoadMore") return;
    const io = new IntersectionObserver(([e]) => e.isIntersecting && loadMore(n), margin ? { rootMargin: margin } : undefined);
    io.observe(el);
    return () => io.disconnect();
  }, [status]); // eslint-disable-line react-hooks/exhaustive-deps
  return end;
}
