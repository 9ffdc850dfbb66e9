// No two source files of the UI import each other, directly or through others:
// a piece that two files need stands in the lower one (or a file of its own),
// and the import graph of the sources (tests left out) has no circle. Type-only
// imports count: the build drops them, but they tie the files together all the same.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const srcRoot = fileURLToPath(new URL(".", import.meta.url));
const EXTENSIONS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

/** The files of the set that a file imports (relative specifiers that name one of them). */
function importsOf(file: string, text: string, files: Set<string>): string[] {
  const info = ts.preProcessFile(text, true, true);
  const out: string[] = [];
  for (const ref of info.importedFiles) {
    if (!ref.fileName.startsWith(".")) continue;
    const base = normalize(join(dirname(file), ref.fileName));
    const hit = EXTENSIONS.map((e) => base + e).find((c) => files.has(c));
    if (hit && hit !== file) out.push(hit);
  }
  return out;
}

/** The circles of the import graph of {file: text}: each strongly connected part of more than one file, sorted. */
export function importCircles(sources: Map<string, string>): string[][] {
  const files = new Set(sources.keys());
  const graph = new Map([...sources].map(([f, text]) => [f, importsOf(f, text, files)]));
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const out: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const part: string[] = [];
    for (;;) {
      const w = stack.pop()!;
      onStack.delete(w);
      part.push(w);
      if (w === v) break;
    }
    if (part.length > 1) out.push(part.sort());
  };
  for (const f of [...files].sort()) if (!index.has(f)) visit(f);
  return out.sort((a, b) => a[0].localeCompare(b[0]));
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

describe("the import graph of the UI's sources", () => {
  it("finds circles through type imports, re-exports and several files, and none in a chain", () => {
    const tree = new Map([
      ["/s/a/Card.tsx", 'import { Part } from "./parts";\nexport interface Rec { id: string }'],
      ["/s/a/parts.tsx", 'import type { Rec } from "./Card";\nexport const Part = 1;'],
      ["/s/b/one.ts", 'export * from "../b/two";'],
      ["/s/b/two.ts", 'import { three } from "./three";\nexport const two = three;'],
      ["/s/b/three.ts", 'export { one } from "./index";'],
      ["/s/b/index.ts", 'import "./one";'],
      ["/s/c/low.ts", 'import { x } from "react";\nexport const low = x;'],
      ["/s/c/high.ts", 'import { low } from "./low";\nimport { Part } from "../a/parts";\nexport const high = low + Part;'],
    ]);
    expect(importCircles(tree)).toEqual([
      ["/s/a/Card.tsx", "/s/a/parts.tsx"],
      ["/s/b/index.ts", "/s/b/one.ts", "/s/b/three.ts", "/s/b/two.ts"],
    ]);
  });

  it("has no circle", () => {
    const files = sources(srcRoot);
    expect(files.some((f) => f.endsWith("/features/community/components/postParts.tsx"))).toBe(true);
    const circles = importCircles(new Map(files.map((f) => [f, readFileSync(f, "utf8")])));
    expect(circles.map((part) => part.map((f) => relative(srcRoot, f)).join(" <-> "))).toEqual([]);
  });
});
