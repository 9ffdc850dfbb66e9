// One NFT of the user's wallet: its details, its trade history and the
// sale, transfer and play-switch actions.
import { Link, useParams, useSearchParams } from "react-router-dom";
import { chain, config } from "../../../shared/config";
import { shortAddress } from "../../../shared/lib/format";
import { useModalStore } from "../../../shared/stores/modal";
import { useMarket, marketPaths, type OwnedNft, type Trade } from "../api";
import { WalletGate, collName, date, fmtTok, same, tok, useWalletAddress } from "../components/common";
import { ErrorText } from "../../../shared/components/ui";

export function MyNftPage() {
  const { nftId } = useParams();
  const [sp] = useSearchParams();
  const nftCA = sp.get("nftCA");
  const me = useWalletAddress();
  const open = useModalStore((s) => s.open);
  const r = useMarket<OwnedNft | null>(nftCA && nftId ? marketPaths.nftDetail(nftCA, nftId) : null);
  const h = useMarket<Trade[]>(nftCA && nftId ? marketPaths.nftHistory(nftCA, nftId) : null, {}, "Failed to fetch transactions");
  if (!nftCA || !nftId) return <p>This NFT link is missing its contract address or token id.</p>;
  if (r.loading && !r.data) return <p>Loading NFT…</p>;
  if (r.error) return <ErrorText>Failed to load NFT detail. <button onClick={r.retry}>Retry</button></ErrorText>;
  const n = r.data;
  if (!n) return <p>This NFT could not be found.</p>;
  const game = n.attributes?.find((a) => a.trait_type === "GAME")?.value ?? "";
  const owner = same(n.owner, me);
  const p = { nft: n, nftCA, tokenId: nftId, userWallet: me };
  const desc = typeof n.collection === "object" ? n.collection?.description : undefined;
  return (
    <div className="col" data-testid="my-nft">
      <div className="game-layout">
        {n.image ? <img className="cover" src={n.image} alt="" style={{ maxWidth: 420 }} /> : <div className="cover" />}
        <div className="col">
          <small className="muted">{collName(n.collection)}</small>
          <h1 style={{ margin: 0 }}>{n.name}</h1>
          <small>Minted on {date(n.createdAt)}</small>
          <span>Recent Sale Price {fmtTok(tok(n.lastPrice))} ORMIX</span>
          {desc && <p style={{ whiteSpace: "pre-wrap" }}>{desc}</p>}
          <WalletGate>
            {owner && (
              <div className="col">
                {n.position === 21 && <p>Item is in use</p>}
                {n.position === 22 && (
                  <div className="col">
                    <p>Item listed on marketplace.</p>
                    <small>If you have claimed this item, It will soon be available once blockchain confirms the transaction.</small>
                    <Link to="/marketplace/market" className="badge">View on marketplace</Link>
                  </div>
                )}
                {n.position === 23 && (n.features?.registerable ? (
                  <div className="col"><p>This NFT can be used in {game}</p><button onClick={() => open("NFTSwitchPlay", { ...p, type: "register" })}>Use item in Game</button></div>
                ) : (
                  <div className="col"><p>This NFT is being used in {game} and not available for sale or transfer until unregistered.</p><button onClick={() => open("NFTSwitchPlay", { ...p, type: "unregister" })}>Unregister</button></div>
                ))}
                {n.position !== 22 && (
                  <div className="row"><button onClick={() => open("NFTTransfer", p)}>Transfer</button><button className="primary" onClick={() => open("NFTSalePost", p)}>Sell</button></div>
                )}
              </div>
            )}
          </WalletGate>
        </div>
      </div>
      <h3>Attributes</h3>
      <div className="row">{(n.attributes ?? []).map((a) => <span key={a.trait_type} className="chip">{a.trait_type}: {a.value}</span>)}</div>
      <table><tbody>
        <tr><td>Contract</td><td><a href={`${config.blockExplorerUrl}/address/${nftCA}`} target="_blank" rel="noopener noreferrer">{shortAddress(nftCA)}</a></td></tr>
        <tr><td>Token ID</td><td>{nftId}</td></tr>
        <tr><td>Standard</td><td>ERC-721</td></tr>
        <tr><td>Chain</td><td>{chain.displayName}</td></tr>
      </tbody></table>
      <h3>Transaction History</h3>
      <table>
        <thead><tr><th>Event</th><th>From</th><th>To</th><th>Price</th><th>Date</th><th>Tx</th></tr></thead>
        <tbody>{(h.data ?? []).map((t) => (
          <tr key={t.txHash}><td>{tok(t.price) > 0 ? "Sale" : "Transfer"}</td><td>{shortAddress(t.from)}</td><td>{shortAddress(t.to)}</td><td>{fmtTok(tok(t.price))}</td><td>{date(t.createdAt)}</td><td><a href={`${config.blockExplorerUrl}/tx/${t.txHash}`} target="_blank" rel="noopener noreferrer">{shortAddress(t.txHash)}</a></td></tr>
        ))}</tbody>
      </table>
    </div>
  );
}
