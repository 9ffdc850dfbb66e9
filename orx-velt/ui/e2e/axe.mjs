// Accessibility checks of what the end-to-end checks visit: axe-core runs in
// the page as it stands (a page or an open dialog) and the check fails on any
// critical or serious violation, and on the structure rules below (headings in
// order, a first-level heading, landmarks told apart, one main landmark,
// content inside landmarks).
// Other moderate and minor ones are listed, once per rule, in the summary.
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const source = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const FAILING = new Set(["critical", "serious"]);
const FAILING_RULES = new Set(["heading-order", "page-has-heading-one", "landmark-unique", "landmark-no-duplicate-main", "landmark-one-main", "region"]);
const notes = new Map(); // rule id -> { impact, help, where }
let runs = 0;

/** The violations of one run as text lines (rule, impact, the first few targets). */
function describe(violations) {
  return violations.map((v) => `${v.impact} ${v.id}: ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
}

/**
 * Runs axe-core on the page as it stands; throws on a critical or serious
 * violation or one of the structure rules, naming the rule and where. `where` names the state for the log.
 */
export async function axeCheck(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(source);
  // Colours are judged as they end: finite animations (a dialog fading in) run out first, at most 2 s.
  await page.evaluate(() => {
    const finite = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
    return Promise.race([Promise.all(finite.map((a) => a.finished.catch(() => null))), new Promise((r) => setTimeout(r, 2000))]);
  });
  // Fades driven from script set an inline opacity frame by frame: wait, at most 2 s, until
  // the inline opacities stay as they are for 100 ms.
  await page.evaluate(async () => {
    const read = () => [...document.querySelectorAll("[style*=opacity]")].map((e) => e.style.opacity).join();
    const end = Date.now() + 2000;
    for (let last = read(); Date.now() < end; ) {
      await new Promise((r) => setTimeout(r, 100));
      const now = read();
      if (now === last) return;
      last = now;
    }
  });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => ({ target: n.target })) }));
  });
  runs++;
  const bad = result.filter((v) => FAILING.has(v.impact) || FAILING_RULES.has(v.id));
  for (const v of result.filter((v) => !FAILING.has(v.impact) && !FAILING_RULES.has(v.id)))
    if (!notes.has(v.id)) notes.set(v.id, { impact: v.impact, help: v.help, where });
  if (bad.length) throw new Error(`accessibility (${where}):\n  ${describe(bad).join("\n  ")}`);
}

/** The summary line and the rules below serious that were seen. */
export function axeSummary() {
  const lines = [`axe-core: ${runs} runs, no critical or serious violation, nor one of headings or landmarks, passed unnoticed`];
  for (const [id, n] of notes) lines.push(`  note: ${n.impact} ${id} (${n.help}) first at ${n.where}`);
  return lines.join("\n");
}
