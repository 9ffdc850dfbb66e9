// Drives an engine in EVX mode over HTTP with ethers-signed legacy
// transactions (chain id 8): deploys the store contract given as creation
// code, stores a word through it, and reads the receipt, the logs and the
// stored word back. Every call goes raw over JSON-RPC. Arguments: the
// front end's URL and the creation code as hex. Prints "ok" on success.
const { Wallet } = require('ethers');

const [url, initCode] = process.argv.slice(2);
let nextId = 1;

async function rpc(method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
  });
  const j = await res.json();
  if (j.error) throw new Error(`${method}: ${JSON.stringify(j.error)}`);
  return j.result;
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

// The receipt once a pass has executed the transaction (at most 100 polls).
async function receipt(hash) {
  for (let i = 0; i < 100; i++) {
    const r = await rpc('eth_getTransactionReceipt', [hash]);
    if (r) return r;
    await new Promise((done) => setTimeout(done, 100));
  }
  throw new Error(`no receipt for ${hash}`);
}

async function main() {
  const wallet = new Wallet('0x' + '09'.padStart(64, '0'));
  const sign = (fields) =>
    wallet.signTransaction({ type: 0, chainId: 8, gasPrice: 1n, gasLimit: 300000n, value: 0n, ...fields });

  const deployRaw = await sign({ nonce: 0, data: '0x' + initCode });
  const deployHash = await rpc('eth_sendRawTransaction', [deployRaw]);
  const r1 = await receipt(deployHash);
  check(Number(r1.status) === 1, `deploy status ${r1.status}`);
  const ca = r1.contractAddress;
  check(/^0x[0-9a-fA-F]{40}$/.test(ca || ''), `contractAddress ${ca}`);

  const word = '0x' + '2a'.padStart(64, '0');
  const callHash = await rpc('eth_sendRawTransaction', [await sign({ nonce: 1, to: ca, data: word })]);
  const r2 = await receipt(callHash);
  check(Number(r2.status) === 1, `call status ${r2.status}`);
  check(Number(r2.gasUsed) > 0, `call gasUsed ${r2.gasUsed}`);
  check(r2.logs.length === 1, `call logs ${JSON.stringify(r2.logs)}`);
  check(r2.logs[0].topics.length === 1 && r2.logs[0].topics[0] === '0x' + 'ab'.repeat(32), 'log topic');
  check(r2.logs[0].data === word, `log data ${r2.logs[0].data}`);

  // Logs name the contract by its 24-byte engine address, and are filtered by it.
  const logAddr = r2.logs[0].address;
  check(logAddr.toLowerCase().endsWith(ca.slice(2).toLowerCase()), `log address ${logAddr}`);
  const logs = await rpc('eth_getLogs', [{ fromBlock: 'earliest', toBlock: 'latest', address: logAddr }]);
  check(Array.isArray(logs) && logs.some((l) => l.data === word), `eth_getLogs ${JSON.stringify(logs)}`);

  const stored = await rpc('eth_call', [{ to: ca, data: '0x' }, 'latest']);
  check(stored === word, `eth_call ${stored}`);

  // The same signed transaction again is refused.
  let refused = false;
  try {
    await rpc('eth_sendRawTransaction', [deployRaw]);
  } catch (e) {
    refused = true;
  }
  check(refused, 'replayed deployment accepted');
  console.log('ok');
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
