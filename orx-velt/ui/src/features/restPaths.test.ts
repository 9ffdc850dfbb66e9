// No file of a feature but its api.ts holds a REST path: every address of a
// service (a text with an "/api/" or "/v<n>/" segment) is written in the
// feature's api.ts, beside the request that uses it.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const featuresRoot = fileURLToPath(new URL(".", import.meta.url));
const REST_SEGMENT = /(^|\/)(api|v\d+)\//;

/** The texts of the string and template literals of a source file. */
export function literalTexts(fileName: string, text: string): string[] {
  const sf = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, true, fileName.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: string[] = [];
  const visit = (n: ts.Node) => {
    if (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n) || ts.isTemplateHead(n) || ts.isTemplateMiddle(n) || ts.isTemplateTail(n)) out.push(n.text);
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return out;
}

export const restPathsIn = (fileName: string, text: string) => literalTexts(fileName, text).filter((t) => REST_SEGMENT.test(t));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

describe("REST paths of the features", () => {
  it("are found in strings and templates, not in comments or other texts", () => {
    const src = [
      "// the service under `${base}/api/auth/`",
      'const a = useMarket("/v2/land");',
      "const b = fetch(`${config.authBase}/api/auth${path}`);",
      "const c = `/v2/nfts/owned/${address}`;",
      'const d = "/games/api"; const e = "/marketplace/drops/land"; const f = "https://x.test/v1.2/a";',
      'const g = "https://market.test/v1/stat";',
    ].join("\n");
    expect(restPathsIn("x.tsx", src)).toEqual(["/v2/land", "/api/auth", "/v2/nfts/owned/", "https://market.test/v1/stat"]);
  });

  it("stand only in api.ts files", () => {
    const files = sources(featuresRoot);
    expect(files.some((f) => f.endsWith("/market/api.ts"))).toBe(true);
    const found = files
      .filter((f) => !f.endsWith("/api.ts"))
      .flatMap((f) => restPathsIn(f, readFileSync(f, "utf8")).map((p) => `${relative(featuresRoot, f)}: ${p}`));
    expect(found).toEqual([]);
  });
});
