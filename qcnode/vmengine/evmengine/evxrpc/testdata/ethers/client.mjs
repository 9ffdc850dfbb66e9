// Reads an engine's JSON-RPC front end through stock ethers 6 as a wallet
// does, sends two transactions from a key, and prints what it read as one
// JSON line. Any answer ethers refuses ends it with exit code 1 and the error.
//
//   node client.mjs <url> <transaction hash> <private key>
import { JsonRpcProvider, Wallet } from "ethers";

const [url, txHash, key] = process.argv.slice(2);
// Every read asked anew: ethers otherwise answers a repeated request (the
// transaction count of the second send) from what it read within 250 ms.
const provider = new JsonRpcProvider(url, undefined, { cacheTimeout: -1 });
const lower = (a) => (a == null ? a : a.toLowerCase());

try {
  const out = {};
  out.chainId = (await provider.getNetwork()).chainId.toString();
  out.blockNumber = await provider.getBlockNumber();

  const latest = await provider.getBlock("latest");
  out.latest = { hash: latest.hash, number: latest.number, nonce: latest.nonce, transactions: latest.transactions };
  const full = await provider.getBlock(1, true);
  out.prefetched = full.prefetchedTransactions.map((t) => t.hash);
  out.unknownBlock = await provider.getBlock(99);

  const tx = await provider.getTransaction(txHash);
  out.tx = { from: lower(tx.from), to: tx.to, type: tx.type, chainId: tx.chainId.toString(), blockNumber: tx.blockNumber };
  out.unknownTx = await provider.getTransaction("0x" + "5".repeat(64));

  // The contract's address is the one its creation's receipt names. The
  // receipt is read on its own: what ethers asks for it is listed.
  const asked = [];
  const ask = (ev) => {
    if (ev.action === "sendRpcPayload") for (const p of [].concat(ev.payload)) asked.push(p.method);
  };
  await provider.on("debug", ask);
  const rc = await provider.getTransactionReceipt(txHash);
  await provider.off("debug", ask);
  out.receipt = {
    asked,
    contractAddress: lower(rc.contractAddress),
    gasPrice: rc.gasPrice.toString(),
    gasUsed: rc.gasUsed.toString(),
    cumulativeGasUsed: rc.cumulativeGasUsed.toString(),
    status: rc.status,
    type: rc.type,
    logs: rc.logs.length,
  };
  out.code = await provider.getCode(rc.contractAddress);

  // Events read by the contract's address, decoded here.
  const logs = await provider.getLogs({ fromBlock: 0, toBlock: "latest", address: rc.contractAddress });
  out.logs = logs.map((l) => ({ address: lower(l.address), data: l.data, index: l.index, topics: l.topics }));
  out.noLogs = await provider.getLogs({ fromBlock: 0, toBlock: 0 });

  // A transfer and a creation, each filled in by ethers from the answers.
  const wallet = new Wallet(key, provider);
  const sent = [];
  for (const req of [{ to: rc.contractAddress, value: 1n }, { data: "0x6080" }]) {
    const s = await wallet.sendTransaction(req);
    sent.push({ hash: s.hash, nonce: s.nonce, from: lower(s.from), type: s.type });
  }
  out.sent = sent;
  console.log(JSON.stringify(out));
} catch (e) {
  console.error(String((e && e.stack) || e));
  process.exitCode = 1;
} finally {
  provider.destroy();
}
