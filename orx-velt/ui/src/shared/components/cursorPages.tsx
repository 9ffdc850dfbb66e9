// Pages of a cursor-paged list: the pages read so far and the buttons that
// move between them.
import { useMemo, useState } from "react";
import { useQuery } from "../backend/react";
import { anything, pageOf, type Shape } from "../backend/answers";

/** Page-number navigation over the cursors seen so far, each page of `item`s; an answer that is no page is an empty last page. */
export function useCursorPages<T>(name: string, args: Record<string, unknown>, item: Shape<T>, per = 20) {
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [page, setPage] = useState(0);
  const key = JSON.stringify(args);
  const [seenKey, setSeenKey] = useState(key);
  if (seenKey !== key) {
    setSeenKey(key);
    setCursors([null]);
    setPage(0);
  }
  const answer = useQuery(name, { ...args, paginationOpts: { numItems: per, cursor: cursors[page] ?? null } }, anything);
  const r = useMemo(() => (answer === undefined ? undefined : pageOf<T>(answer, name, item)), [answer, name, item]);
  if (r && !r.isDone && cursors.length === page + 1) setCursors([...cursors, r.continueCursor]);
  return { data: r, page, pages: cursors.length, setPage };
}

export function PageButtons({ page, pages, setPage }: { page: number; pages: number; setPage(p: number): void }) {
  if (pages <= 1) return null;
  const all = Array.from({ length: pages }, (_, i) => i);
  const shown = pages <= 7 ? all : all.filter((i) => i === 0 || i === pages - 1 || Math.abs(i - page) <= 1);
  const out: (number | "···")[] = [];
  shown.forEach((i, k) => {
    if (k > 0 && i - shown[k - 1] > 1) out.push("···");
    out.push(i);
  });
  return <nav className="row" aria-label="Pages">{out.map((p, i) => (p === "···" ? <span key={`g${i}`}>···</span> : <button key={p} className={p === page ? "primary" : ""} onClick={() => setPage(p)}>{p + 1}</button>))}</nav>;
}
