// Reading the backend's answers where a view needs a list, a page or a text:
// a list read takes only a list, a page read only a page of a list, a text
// read only a text. Anything else is read as none (an empty list, an empty
// last page, no text), so that no view meets a shape it cannot show; it is
// told on the console, once per function and shape. An answer of null (the
// backend has none to give) and an absent field are no fault and are not
// told.

/** The one empty list every read of no list gives (its identity stays, for memos). */
const NO_ITEMS: never[] = [];
Object.freeze(NO_ITEMS);

export interface Page<T> {
  page: T[];
  continueCursor: string;
  isDone: boolean;
}

const told = new Set<string>();

const shapeOf = (v: unknown): string =>
  Array.isArray(v) ? "a list" : v === null ? "null" : typeof v === "object" ? "an object" : `a ${typeof v}`;

/** Tells once per `what` and shape that the answer was read as none. */
function misread(v: unknown, what: string, expected: string): void {
  const shape = shapeOf(v);
  const key = `${what}|${shape}|${expected}`;
  if (told.has(key)) return;
  told.add(key);
  console.warn(`[backend] ${what}: ${shape} where ${expected} was expected; read as none`);
}

/** The list `v` is, else an empty list; `what` names it (the function, and the field inside its answer). */
export function listOf<T>(v: unknown, what: string): T[] {
  if (Array.isArray(v)) return v as T[];
  if (v != null) misread(v, what, "a list");
  return NO_ITEMS;
}

/** The page of a paginated answer: its list read as a list; anything else is an empty last page. */
export function pageOf<T>(v: unknown, what: string): Page<T> {
  if (typeof v !== "object" || v === null || Array.isArray(v)) {
    if (v != null) misread(v, what, "a page");
    return { page: NO_ITEMS, continueCursor: "", isDone: true };
  }
  const p = v as { page?: unknown; continueCursor?: unknown; isDone?: unknown };
  if (!Array.isArray(p.page)) {
    misread(v, what, "a page");
    return { page: NO_ITEMS, continueCursor: "", isDone: true };
  }
  // A page that cannot tell where the next one starts is the last.
  const cursor = typeof p.continueCursor === "string" ? p.continueCursor : "";
  return { page: p.page as T[], continueCursor: cursor, isDone: p.isDone !== false || cursor === "" };
}

/** The text `v` is, else undefined (a field of another kind is read as absent, and not told). */
export const textOf = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
