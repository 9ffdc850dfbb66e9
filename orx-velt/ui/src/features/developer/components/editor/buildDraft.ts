// The state of the form of a new build, as one reducer: the fields the
// developer types, the uploaded file with its upload progress, and what the
// archive and its checksum tell once read.

export type BuildKind = "hosted" | "external";

export interface BuildDraft {
  kind: BuildKind;
  version: string;
  launch: string;
  /** Launch paths found in the uploaded archive. */
  candidates: string[];
  file: File | null;
  /** The storage key of the uploaded file; null until its upload ends. */
  storageKey: string | null;
  url: string;
  size: string;
  install: string;
  /** The install size was read from the archive (not typed). */
  autoInstall: boolean;
  sha: string;
  hashing: boolean;
  notes: string;
  /** Upload progress in percent; null before an upload or after a failed one. */
  pct: number | null;
  err: string | null;
  missing: string[];
}

export type TypedField = "kind" | "version" | "launch" | "url" | "size" | "sha" | "notes";

export type BuildDraftAction =
  | { type: "set"; field: TypedField; value: string }
  | { type: "install"; value: string }
  | { type: "refused"; err: string | null }
  | { type: "picked"; file: File; android: boolean }
  | { type: "progress"; pct: number }
  | { type: "uploaded"; storageKey: string }
  | { type: "uploadFailed"; err: string }
  | { type: "archive"; installSize: number; candidates: string[] }
  | { type: "failed"; err: string }
  | { type: "hashing"; on: boolean }
  | { type: "hashed"; sha: string }
  | { type: "missing"; items: string[] };

export const emptyBuildDraft = (): BuildDraft => ({
  kind: "hosted", version: "", launch: "", candidates: [], file: null, storageKey: null, url: "", size: "",
  install: "", autoInstall: false, sha: "", hashing: false, notes: "", pct: null, err: null, missing: [],
});

export function buildDraftReducer(s: BuildDraft, a: BuildDraftAction): BuildDraft {
  switch (a.type) {
    case "set":
      return a.field === "kind" ? { ...s, kind: a.value === "external" ? "external" : "hosted" } : { ...s, [a.field]: a.value };
    case "install":
      return { ...s, install: a.value, autoInstall: false };
    case "refused":
      return { ...s, err: a.err };
    case "picked":
      // A new file: its size, no upload and no checksum yet; an APK is its own launch path.
      return { ...s, err: null, file: a.file, storageKey: null, size: String(a.file.size), sha: "", launch: a.android ? a.file.name : s.launch, pct: 0 };
    case "progress":
      return { ...s, pct: a.pct };
    case "uploaded":
      return { ...s, storageKey: a.storageKey, pct: 100 };
    case "uploadFailed":
      return { ...s, err: a.err, pct: null };
    case "archive": {
      const install = a.installSize > 0 ? { install: String(a.installSize), autoInstall: true } : {};
      return { ...s, ...install, candidates: a.candidates, launch: s.launch || a.candidates[0] || "" };
    }
    case "failed":
      return { ...s, err: a.err };
    case "hashing":
      return { ...s, hashing: a.on };
    case "hashed":
      return { ...s, sha: a.sha };
    case "missing":
      return { ...s, missing: a.items };
  }
}
