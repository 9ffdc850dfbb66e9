// The UI's command names against the desktop program's command list, and
// every command name the UI's sources call against both.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { COMMANDS } from "./commands";

const here = fileURLToPath(new URL(".", import.meta.url));
const listFile = join(here, "../../../../src/lib/commands.h");
const srcRoot = join(here, "../..");

function listedCommands(text: string): string[] {
  const body = text.slice(text.indexOf("#define VELT_COMMANDS(X)"));
  return [...body.matchAll(/^\s*X\((\w+),\s*\w+,\s*(?:sync|async),/gm)].map((m) => m[1]);
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !e.name.endsWith(".test.ts") ? [join(dir, e.name)] : [],
  );
}

/** The literal command names of invoke("…") / invoke<T>("…") calls. */
export function invokedNames(text: string): string[] {
  return [...text.matchAll(/\binvoke\s*(?:<[^()]*?>)?\s*\(\s*["'`]([^"'`]+)["'`]/g)].map((m) => m[1]);
}

describe("native command names", () => {
  it("are the program's command list, in its order", () => {
    const listed = listedCommands(readFileSync(listFile, "utf8"));
    expect(listed.length).toBeGreaterThan(0);
    expect([...COMMANDS]).toEqual(listed);
  });

  it("reads the names of typed and untyped calls", () => {
    expect(invokedNames(`invoke<{ v: number; r: string }>("wallet_sign_hash", { hashHex }); await invoke("plugin:event|listen", {})`)).toEqual(["wallet_sign_hash", "plugin:event|listen"]);
  });

  it("called by the UI are all listed commands or plugin commands", () => {
    const known = new Set<string>(COMMANDS);
    const called = new Set<string>();
    for (const f of sources(srcRoot)) for (const n of invokedNames(readFileSync(f, "utf8"))) called.add(n);
    expect(called.size).toBeGreaterThan(10);
    const stray = [...called].filter((n) => !known.has(n) && !/^plugin:[\w-]+\|\w+$/.test(n));
    expect(stray).toEqual([]);
  });
});
