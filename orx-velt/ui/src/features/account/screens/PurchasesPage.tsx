// The user's purchases with their refund states; a row opens its details.
import { assetUrl } from "../../../shared/config";
import { usePaginatedQuery } from "../../../shared/backend/react";
import { id, nullable, num, oneOf, opt, record, text } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { formatLastPlayed } from "../../../shared/lib/format";
import { Platforms } from "../../../shared/lib/platform";
import { useModalStore } from "../../../shared/stores/modal";
import { PlatformIcons } from "../../games/components/games";
import { usd } from "../components/usd";

// ---- purchases ----
interface PurchaseRow { orderId: string; purchasedAt: number; gameName: string; thumbnailUrl?: string; pricePaid: number; platforms?: Platforms; platform: "windows" | "macos" | null; refundStatus?: string }
const PurchaseRow = record<PurchaseRow>({
  orderId: id, purchasedAt: num, gameName: text, thumbnailUrl: opt(text), pricePaid: num, platforms: opt(Platforms), platform: nullable(oneOf("windows", "macos")), refundStatus: opt(text),
});

const REFUND_BADGE: Record<string, string> = { pending: "Refund pending", approved: "Refund approved", completed: "Refunded" };

export function PurchasesPage() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const open = useModalStore((s) => s.open);
  const { results, status, loadMore } = usePaginatedQuery("purchases.listMyPurchases", signedIn ? {} : "skip", 20, PurchaseRow);
  return (
    <div className="col" data-testid="purchases-page">
      <h1>My <em>Purchases</em></h1>
      <p className="muted">Your account payment details, transactions and earned Rewards. Any other real-money purchases associated with this purchase will be refunded.</p>
      <table>
        <thead><tr><th>Date</th><th>Game</th><th>Price</th><th>Platforms</th></tr></thead>
        <tbody>
          {status === "LoadingFirstPage"
            ? Array.from({ length: 6 }, (_, i) => <tr key={i}><td colSpan={4}><div className="skeleton" style={{ height: 28 }} /></td></tr>)
            : results.length === 0
              ? <tr><td colSpan={4}>No purchases yet.</td></tr>
              : results.map((r) => {
                  const pl: Platforms = { windows: r.platform ? r.platform === "windows" : !!r.platforms?.windows, macos: r.platform ? r.platform === "macos" : !!r.platforms?.macos, android: r.platforms?.android, ios: r.platforms?.ios };
                  return (
                    <tr key={r.orderId}>
                      <td>{formatLastPlayed(r.purchasedAt)}</td>
                      <td>
                        <button className="ghost row" onClick={() => open("TransactionDetail", { purchaseId: r.orderId })}>
                          <img src={assetUrl(r.thumbnailUrl)} width={40} className="cover" style={{ width: 40 }} alt="" />
                          <span className="col" style={{ gap: 0, alignItems: "flex-start" }}>
                            <strong>{r.gameName}</strong>
                            {r.refundStatus && REFUND_BADGE[r.refundStatus] && <span className="badge">{REFUND_BADGE[r.refundStatus]}</span>}
                            <small className="muted">ORDER ID : {r.orderId}</small>
                          </span>
                        </button>
                      </td>
                      <td>{usd(r.pricePaid)}</td>
                      <td><PlatformIcons platforms={pl} /></td>
                    </tr>
                  );
                })}
        </tbody>
      </table>
      {status === "CanLoadMore" && <button onClick={() => loadMore(20)}>Load more</button>}
      {status === "LoadingMore" && <p>Loading…</p>}
    </div>
  );
}
