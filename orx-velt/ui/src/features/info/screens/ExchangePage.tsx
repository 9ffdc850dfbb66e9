// The exchanges where ORMIX trades.
import { motion } from "motion/react";

export const EXCHANGES = [
  { id: 1, name: "Bitget", url: "https://www.bitget.com/spot/ORMIXUSDT", imageUrl: "/assets/exchanges/bitget.svg" },
  { id: 2, name: "MEXC", url: "https://www.mexc.com/exchange/ORMIX_USDT", imageUrl: "/assets/exchanges/mexc.svg" },
  { id: 3, name: "Gate.io", url: "https://www.gate.io/trade/ORMIX_USDT", imageUrl: "/assets/exchanges/gate.svg" },
  { id: 4, name: "BingX", url: "https://bingx.com/en/spot/ORMIXUSDT", imageUrl: "/assets/exchanges/bingx.svg" },
  { id: 5, name: "LBank", url: "https://www.lbank.com/trade/ormix_usdt", imageUrl: "/assets/exchanges/lbank.svg" },
  { id: 6, name: "Uniswap", url: "https://app.uniswap.org/swap?outputCurrency=ORMIX", imageUrl: "/assets/exchanges/uniswap.svg" },
];

const openNew = (url: string) => window.open(url, "_blank", "noopener,noreferrer");

export function ExchangePage() {
  return (
    <div className="col" data-testid="exchange-page">
      <h1>Ormix on <em>Exchange</em></h1>
      <p>Purchase ORMIX tokens on your preferred exchange and join the ecosystem powering the ORMIX World platform.</p>
      <div className="grid">
        {EXCHANGES.map((e, i) => (
          <motion.button key={e.id} className="card col center" initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.07 }} onClick={() => openNew(e.url)}>
            <img src={e.imageUrl} alt="" width={48} height={48} />
            <strong>{e.name || "Unknown Exchange"}</strong>
          </motion.button>
        ))}
      </div>
    </div>
  );
}
