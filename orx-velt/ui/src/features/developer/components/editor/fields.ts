// Form state of the game editor's forms: a record of plain fields set one at
// a time, and a name with the key derived from it until the key is edited.
import { useCallback, useReducer, useState } from "react";
import { keyFromName } from "../../../../shared/lib/rules";

/** A record of fields with a setter of one field. */
export function useFields<T extends object>(initial: () => T): [T, <K extends keyof T>(field: K, value: T[K]) => void] {
  const [fields, setFields] = useState(initial);
  const set = useCallback(<K extends keyof T>(field: K, value: T[K]) => setFields((f) => ({ ...f, [field]: value })), []);
  return [fields, set];
}

export interface NamedKey {
  name: string;
  key: string;
  /** Whether the key was typed (or given), so the name no longer sets it. */
  keyEdited: boolean;
}

export type NamedKeyAction = { type: "name"; value: string } | { type: "key"; value: string };

export const namedKeyStart = (name: string, key: string): NamedKey => ({ name, key, keyEdited: !!key });

export function namedKeyReducer(s: NamedKey, a: NamedKeyAction): NamedKey {
  if (a.type === "key") return { ...s, key: a.value, keyEdited: true };
  return { ...s, name: a.value, key: s.keyEdited ? s.key : keyFromName(a.value) };
}

/** A name and its key: the key follows the name until it is typed itself. */
export function useNamedKey(name: string, key: string) {
  const [s, dispatch] = useReducer(namedKeyReducer, undefined, () => namedKeyStart(name, key));
  const rename = useCallback((value: string) => dispatch({ type: "name", value }), []);
  const rekey = useCallback((value: string) => dispatch({ type: "key", value }), []);
  return { name: s.name, key: s.key, rename, rekey };
}
