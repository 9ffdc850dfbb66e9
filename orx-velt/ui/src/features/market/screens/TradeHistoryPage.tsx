// The trades of the user's wallet, a page at a time.
import { useSearchParams } from "react-router-dom";
import { config } from "../../../shared/config";
import { shortAddress } from "../../../shared/lib/format";
import { pageCount } from "../../../shared/lib/market";
import { positiveInt } from "../../../shared/lib/rules";
import { CenteredSpinner, ErrorText } from "../../../shared/components/ui";
import { useMarket, marketPaths, type Trade } from "../api";
import { Pager, date, fmtTok, same, tok, useWalletAddress } from "../components/common";

export function TradeHistoryPage() {
  const me = useWalletAddress();
  const [sp] = useSearchParams();
  const page = positiveInt(sp.get("page"), 1);
  const limit = positiveInt(sp.get("limit"), 12);
  const r = useMarket<{ total?: number; list?: Trade[] } | Trade[]>(me ? marketPaths.tradeHistory(me) : null, { page, limit }, "Failed to fetch transactions");
  const list = Array.isArray(r.data) ? r.data : r.data?.list ?? [];
  const total = Array.isArray(r.data) ? list.length : r.data?.total ?? list.length;
  const who = (a: string) => (same(a, me) ? "You" : <a href={`${config.blockExplorerUrl}/address/${a}`} target="_blank" rel="noopener noreferrer">{shortAddress(a)}</a>);
  return (
    <div className="col" data-testid="trade-history">
      <h1>Transaction <em>History</em></h1>
      <p className="muted">Your NFT trade activity on-chain</p>
      {r.loading ? <CenteredSpinner /> : r.error ? <ErrorText>{r.error} <button onClick={r.retry}>Retry</button></ErrorText> : !list.length ? (
        <div className="col center"><strong>No transactions yet</strong><span className="muted">Your NFT trades will appear here once you buy or sell.</span></div>
      ) : (
        <table><tbody>
          {list.map((t) => (
            <tr key={t.txHash}>
              <td className="row">{t.nft.image && <img src={t.nft.image} width={40} alt="" />} {t.nft.name} <span className="badge">{same(t.from, me) ? "Sell" : "Buy"}</span></td>
              <td>{t.collection?.name ?? "Unknown collection"}</td>
              <td>#{t.tokenId ?? t.nft.tokenId}</td>
              <td>{who(t.from)} → {who(t.to)}</td>
              <td>{fmtTok(tok(t.price))} ORMIX</td>
              <td>{date(t.createdAt)}</td>
              <td><a href={`${config.blockExplorerUrl}/tx/${t.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(t.txHash)}</a></td>
            </tr>
          ))}
        </tbody></table>
      )}
      <Pager total={pageCount(total, limit)} />
    </div>
  );
}
