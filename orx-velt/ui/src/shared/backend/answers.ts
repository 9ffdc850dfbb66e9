// Reading the backend's answers in the shapes the views show. A shape names
// what a view takes from an answer: a record's fields, each a text, a number,
// a record or a list of its own, each required or optional. Reading an
// answer through its shape gives only what is of it:
// - a list item that is not of its shape (null, a number, a record without
//   its id) is left out, and the list shows the others;
// - an optional field of another kind is read as absent;
// - a list, or a page of one, answered in another shape is an empty list (an
//   empty last page);
// - an object answer that is not of its shape is none (null), which a view
//   shows as it shows the backend's own null.
// What is left out or read as none is told on the console, once per place
// and reason. An answer of null (the backend has none to give) and an absent
// optional field are no fault and are not told.

/** The one empty list every read of no list gives (its identity stays, for memos). */
const NO_ITEMS: never[] = [];
Object.freeze(NO_ITEMS);

export interface Page<T> {
  page: T[];
  continueCursor: string;
  isDone: boolean;
}

/** Why a value is not of a shape. */
class Miss {
  constructor(readonly why: string) {}
}

/**
 * A shape of the backend's answers: `read` gives the value as a view takes it,
 * or a Miss that says why it is not of the shape; `at` names the place (the
 * function, and the field inside its answer) for what is told.
 */
export interface Shape<T> {
  readonly kind: string;
  readonly read: (v: unknown, at: string) => T | Miss;
}

const told = new Set<string>();

/** Tells once per place and reason. */
function tell(at: string, message: string): void {
  const key = `${at}|${message}`;
  if (told.has(key)) return;
  told.add(key);
  console.warn(`[backend] ${at}: ${message}`);
}

const kindOf = (v: unknown): string =>
  Array.isArray(v) ? "a list" : v === null ? "null" : typeof v === "object" ? "an object" : typeof v === "string" ? "a text" : `a ${typeof v}`;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const scalar = <T>(kind: string, ok: (v: unknown) => boolean): Shape<T> => ({
  kind,
  read: (v) => (ok(v) ? (v as T) : new Miss(`${kindOf(v)} where ${kind} was expected`)),
});

export const text: Shape<string> = scalar("a text", (v) => typeof v === "string");
/** An id: a text that is not empty. */
export const id: Shape<string> = scalar("an id", (v) => typeof v === "string" && v !== "");
export const num: Shape<number> = scalar("a number", (v) => typeof v === "number" && Number.isFinite(v));
export const bool: Shape<boolean> = scalar("a boolean", (v) => typeof v === "boolean");
/** Anything, as it came (a view that looks at it itself). */
export const anything: Shape<unknown> = { kind: "anything", read: (v) => v };

/** One of the texts `values`. */
export function oneOf<const V extends readonly string[]>(...values: V): Shape<V[number]> {
  return scalar(values.map((v) => JSON.stringify(v)).join(" or "), (v) => typeof v === "string" && values.includes(v));
}

/** `shape`, or absent: null and a value of another kind (told) are read as absent. */
export function opt<T>(shape: Shape<T>): Shape<T | undefined> {
  return {
    kind: shape.kind,
    read: (v, at) => {
      if (v == null) return undefined;
      const r = shape.read(v, at);
      if (r instanceof Miss) return tell(at, `read as absent (${r.why})`), undefined;
      return r;
    },
  };
}

/** `shape`, or null (also when absent). */
export function nullable<T>(shape: Shape<T>): Shape<T | null> {
  return { kind: shape.kind, read: (v, at) => (v == null ? null : shape.read(v, at)) };
}

/** The first of `shapes` that `v` is of. */
export function either<A, B>(a: Shape<A>, b: Shape<B>): Shape<A | B> {
  const kind = `${a.kind} or ${b.kind}`;
  return {
    kind,
    read: (v, at) => {
      const r = a.read(v, at);
      if (!(r instanceof Miss)) return r;
      const s = b.read(v, at);
      return s instanceof Miss ? new Miss(`${kindOf(v)} where ${kind} was expected`) : s;
    },
  };
}

/**
 * A list of `item`s: its items that are not of their shape are left out
 * (told), and anything else than a list is an empty list (told unless null
 * or absent). Never a miss.
 */
export function list<T>(item: Shape<T>): Shape<T[]> {
  return {
    kind: "a list",
    read: (v, at) => {
      if (!Array.isArray(v)) {
        if (v != null) tell(at, `${kindOf(v)} where a list was expected; read as none`);
        return NO_ITEMS;
      }
      const out: T[] = [];
      for (const x of v) {
        const r = item.read(x, at);
        if (r instanceof Miss) tell(at, `an item left out (${r.why})`);
        else out.push(r);
      }
      return out;
    },
  };
}

/** A shape for each field of `T`: optional fields take optional shapes (opt, list). */
export type Fields<T> = { [K in keyof T]-?: Shape<T[K]> };

/**
 * A record with the fields of `T`, each read through its shape; a record that
 * lacks a required field, or has one of another kind, is not of the shape.
 * Fields that the shape does not name are not taken.
 */
export function record<T>(fields: Fields<T>): Shape<T> {
  const keys = Object.keys(fields) as (keyof T & string)[];
  return {
    kind: "a record",
    read: (v, at) => {
      if (!isRecord(v)) return new Miss(`${kindOf(v)} where a record was expected`);
      const out: Partial<T> = {};
      for (const k of keys) {
        const r = fields[k].read(v[k], `${at}.${k}`);
        if (r instanceof Miss) return new Miss(v[k] === undefined ? `without \`${k}\`` : `\`${k}\`: ${r.why}`);
        if (r !== undefined) out[k] = r;
      }
      return out as T;
    },
  };
}

/** `shape`, its value made into another by `f` (a record completed from its own fields). */
export function mapped<T, U>(shape: Shape<T>, f: (v: T) => U): Shape<U> {
  return { kind: shape.kind, read: (v, at) => {
    const r = shape.read(v, at);
    return r instanceof Miss ? r : f(r);
  } };
}

/** The value `v` read as `shape`, or null when it is null or not of the shape (told); `what` names the function. */
export function answerOf<T>(v: unknown, what: string, shape: Shape<T>): T | null {
  if (v == null) return null;
  const r = shape.read(v, what);
  if (r instanceof Miss) return tell(what, `read as none (${r.why})`), null;
  return r;
}

/** The list `v` is, with its items of `item`, else an empty list; `what` names it (the function, and the field inside its answer). */
export const listOf = <T>(v: unknown, what: string, item: Shape<T>): T[] => list(item).read(v, what) as T[];

/** The page of a paginated answer: its list read as a list of `item`s; anything else is an empty last page. */
export function pageOf<T>(v: unknown, what: string, item: Shape<T>): Page<T> {
  if (!isRecord(v) || !Array.isArray(v.page)) {
    if (v != null) tell(what, `${kindOf(v)} where a page was expected; read as none`);
    return { page: NO_ITEMS, continueCursor: "", isDone: true };
  }
  // A page that cannot tell where the next one starts is the last.
  const cursor = typeof v.continueCursor === "string" ? v.continueCursor : "";
  return { page: listOf(v.page, what, item), continueCursor: cursor, isDone: v.isDone !== false || cursor === "" };
}

/** The text `v` is, else undefined (a field of another kind is read as absent, and not told). */
export const textOf = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
