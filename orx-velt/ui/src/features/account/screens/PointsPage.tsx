// The user's Ormix points: the balance and the point transactions, a page at
// a time.
import { useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { config } from "../../../shared/config";
import { useBackend } from "../../../shared/backend/react";
import { answerOf, either, list, num, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { invoke, isDesktop } from "../../../shared/native/bridge";
import { availablePoints, pointsAmount, positiveInt } from "../../../shared/lib/rules";

// ---- points ----
interface PointTx { id: string | number; createdAt: number | string; serviceName?: string; description?: string; amount: number | string; type?: string }
const PointTx = record<PointTx>({ id: either(text, num), createdAt: either(num, text), serviceName: opt(text), description: opt(text), amount: either(num, text), type: opt(text) });

interface PointPage { data: PointTx[]; total?: number; page?: number; limit?: number; totalPages?: number }
const PointPage = record<PointPage>({ data: list(PointTx), total: opt(num), page: opt(num), limit: opt(num), totalPages: opt(num) });

const emptyPage = (page: number, limit: number): PointPage => ({ data: [], total: 0, page, limit, totalPages: 1 });
/** A page of point transactions as the service answers it (a JSON text from the desktop command), else the empty page. */
const pointPage = (r: unknown, page: number, limit: number): PointPage => {
  let v = r;
  if (typeof r === "string") {
    try {
      v = JSON.parse(r);
    } catch {
      v = null;
    }
  }
  return answerOf(v, "zt.listUserZtTransactions", PointPage) ?? emptyPage(page, limit);
};

/** Backend points: native commands in desktop mode, actions in the browser; the last request wins. */
function usePoints(page: number, limit: number) {
  const client = useBackend();
  const token = useAuthStore((s) => s.sessionToken);
  const [balance, setBalance] = useState<{ loading: boolean; value: number | null }>({ loading: true, value: null });
  const [txs, setTxs] = useState<PointPage | null>(null);
  const bSeq = useRef(0);
  const tSeq = useRef(0);
  useEffect(() => {
    const n = ++bSeq.current;
    const done = (v: number | null) => n === bSeq.current && setBalance({ loading: false, value: v });
    if (!token) return void done(null);
    setBalance({ loading: true, value: null });
    const unwrap = (r: unknown) => {
      const a = (typeof r === "string" ? JSON.parse(r) : r) as { success?: boolean; data?: unknown } | null;
      return a?.success ? availablePoints(a.data as never) : null;
    };
    (isDesktop()
      ? invoke<string>("fetch_user_zt", { sessionToken: token, apiKey: config.apiKey, apiUrl: config.apiUrl }).then(unwrap, (e) => (console.error("[getUserZt] error:", e), null))
      : client.action("zt.getUserZt", { sessionToken: token }).then(unwrap, () => null)
    ).then(done, () => done(null));
  }, [token, client]);
  useEffect(() => {
    const n = ++tSeq.current;
    const done = (v: PointPage) => n === tSeq.current && setTxs(v);
    setTxs(null);
    if (!token) return void done(emptyPage(page, limit));
    (isDesktop()
      ? invoke<string>("fetch_user_zt_transactions", { sessionToken: token, apiKey: config.apiKey, apiUrl: config.apiUrl, page, limit }).then(
          (r) => pointPage(r, page, limit),
          (e) => (console.error("[listUserZtTransaction] error:", e), emptyPage(page, limit)),
        )
      : client.action<unknown>("zt.listUserZtTransactions", { sessionToken: token, page, limit }).then((r) => pointPage(r, page, limit), () => emptyPage(page, limit))
    ).then(done, () => done(emptyPage(page, limit)));
  }, [token, page, limit, client]);
  return { balance, txs };
}

export function PointsPage() {
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const limit = positiveInt(sp.get("limit"), 20);
  const { balance, txs } = usePoints(page, limit);
  const [tip, setTip] = useState(false);
  return (
    <div className="col" data-testid="points-page">
      <h1>My <em>Ormix Points</em></h1>
      <p>Check your Ormix Points balance and review your transaction history.</p>
      <p className="muted">Ormix Points are the platform's in-app currency. For now they are earned through reward activities; up to 200,000 points can be accumulated.</p>
      {!balance.loading && balance.value != null && (
        <div className="card col">
          <span className="row">Available Ormix Point <button className="ghost" aria-label="About points" onClick={() => setTip(!tip)}>ⓘ</button></span>
          {tip && <small className="muted">Points are credited after reward activities are confirmed.</small>}
          <strong data-testid="points-balance">{balance.value.toLocaleString()} P</strong>
        </div>
      )}
      {!txs ? (
        <p>Loading ...</p>
      ) : (
        <>
          <p>Total {txs.total ?? txs.data.length} transactions found.</p>
          <table>
            <thead><tr><th>Transaction Date</th><th>Service Name</th><th>Transaction Details</th><th>Points</th><th>Type</th></tr></thead>
            <tbody>
              {txs.data.length === 0 ? (
                <tr><td colSpan={5}>No Transactions found</td></tr>
              ) : (
                txs.data.map((t) => (
                  <tr key={t.id}>
                    <td>{new Date(t.createdAt).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" })}</td>
                    <td>{t.serviceName}</td>
                    <td>{t.description}</td>
                    <td>{pointsAmount(t.type ?? "", t.amount)}</td>
                    <td>{t.type}</td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </>
      )}
    </div>
  );
}
