// A wallet's use of a node program's "EVX" engine through stock ethers 6:
// JsonRpcProvider, Wallet behind a NonceManager, and ContractFactory, with
// Token.sol compiled here by solc (evmVersion "istanbul"). The NonceManager
// counts the wallet's nonces itself: a plain Wallet asks the node for the
// count at each send, and ethers answers a question asked again within
// 250 ms from its cache, so two sends in a row took the same nonce and the
// engine refused the second ("nonce has already been used").
//
//   node token.mjs deploy URL KEY STATE  deploys the token, reads it, sends a
//                                        transfer, reads its event, sees a
//                                        reverting call fail, sends two more
//                                        transfers back to back without
//                                        waiting; writes STATE
//   node token.mjs read URL STATE        reads the same contract again (after
//                                        a restart): the last two transfers
//                                        run, code, values, and the first
//                                        transfer's receipt with its event
//
// Every check that fails ends the script with a message on stderr and exit
// code 1; on success it prints one JSON line of what it read.
import { readFileSync, writeFileSync } from 'node:fs';
import { ContractFactory, Interface, JsonRpcProvider, NonceManager, Wallet, Contract } from 'ethers';
import solc from 'solc';

const [mode, url, third, fourth] = process.argv.slice(2);
// Every wait of ethers is bounded: a receipt within 60 s.
const WAIT_MS = 60000;

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

function compile() {
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: readFileSync(new URL('./Token.sol', import.meta.url), 'utf8') } },
    settings: {
      evmVersion: 'istanbul',
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { Token: ['abi', 'evm.bytecode.object'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === 'error');
  check(errors.length === 0, `solc: ${errors.map((e) => e.formattedMessage).join('\n')}`);
  const c = out.contracts['Token.sol'].Token;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

function provider() {
  const p = new JsonRpcProvider(url, { chainId: 8, name: 'evx' }, { staticNetwork: true, pollingInterval: 200 });
  return p;
}

// A failure that ethers reports as a rejected promise: its code, or null
// when the promise was kept.
async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return e.code || String(e.message || e);
  }
}

// The Transfer events of the contract, decoded with its interface.
async function transfers(p, iface, address) {
  const logs = await p.getLogs({ address, fromBlock: 0, toBlock: 'latest' });
  return logs.map((log) => {
    const ev = iface.parseLog(log);
    check(ev && ev.name === 'Transfer', `a log of the token that is no Transfer: ${JSON.stringify(log)}`);
    return { from: ev.args.from, to: ev.args.to, value: ev.args.value.toString(), tx: log.transactionHash };
  });
}

async function deploy(key, statePath) {
  const { abi, bytecode } = compile();
  const p = provider();
  const wallet = new Wallet(key, p);
  const signer = new NonceManager(wallet);
  const receiver = Wallet.createRandom().address;
  const supply = 1000000n;
  const amount = 1234n;
  const later = [66n, 7n];

  const factory = new ContractFactory(abi, bytecode, signer);
  // The engine derives the contract's address: it is read from the receipt.
  const sent = await signer.sendTransaction(await factory.getDeployTransaction(supply));
  const deployed = await sent.wait(1, WAIT_MS);
  check(deployed && deployed.status === 1, `the creation's status ${deployed && deployed.status}`);
  const address = deployed.contractAddress;
  check(/^0x[0-9a-fA-F]{40}$/.test(address || ''), `contractAddress ${address}`);
  const code = await p.getCode(address);
  check(code.length > 2, `no code at ${address}`);

  const token = new Contract(address, abi, signer);
  check((await token.totalSupply()) === supply, 'totalSupply');
  check((await token.balanceOf(wallet.address)) === supply, "the creator's balance");

  const tx = await token.transfer(receiver, amount);
  const mined = await tx.wait(1, WAIT_MS);
  check(mined.status === 1, `the transfer's status ${mined.status}`);
  check(mined.logs.length === 1, `the transfer's receipt has ${mined.logs.length} logs`);
  check((await token.balanceOf(receiver)) === amount, "the receiver's balance");
  check((await token.balanceOf(wallet.address)) === supply - amount, "the sender's balance after the transfer");

  const iface = new Interface(abi);
  const events = await transfers(p, iface, address);
  check(events.length === 1, `${events.length} Transfer events`);
  check(events[0].from === wallet.address && events[0].to === receiver && events[0].value === amount.toString(),
        `the event ${JSON.stringify(events[0])}`);
  check(events[0].tx === mined.hash, 'the event names its transaction');

  // A transfer beyond the balance: the call is refused, and the same sent
  // as a transaction runs and fails (status 0: wait() rejects).
  const tooMuch = supply * 10n;
  const called = await failure(token.transfer.staticCall(receiver, tooMuch));
  check(called !== null, 'a reverting eth_call was answered');
  const revertTx = await token.transfer(receiver, tooMuch, { gasLimit: 200000n });
  const waited = await failure(revertTx.wait(1, WAIT_MS));
  check(waited === 'CALL_EXCEPTION', `the reverted transaction's wait: ${waited}`);
  const reverted = await p.getTransactionReceipt(revertTx.hash);
  check(reverted && reverted.status === 0, `the reverted transaction's status ${reverted && reverted.status}`);
  check((await token.balanceOf(receiver)) === amount, 'the revert changed nothing');

  // Two last transfers, sent back to back and not waited for: the node is
  // stopped right after, most likely before the engine runs them.
  const pending = [];
  for (const value of later) pending.push((await token.transfer(receiver, value)).hash);
  const lateSum = later.reduce((a, b) => a + b, 0n);
  const state = {
    address,
    code,
    holder: wallet.address,
    receiver,
    holderBalance: (supply - amount - lateSum).toString(),
    receiverBalance: (amount + lateSum).toString(),
    transferTx: mined.hash,
    transferAmount: amount.toString(),
    transferGas: mined.gasUsed.toString(),
    revertTx: revertTx.hash,
    pendingTxs: pending,
  };
  writeFileSync(statePath, JSON.stringify(state));
  return { ...state, code: code.length, called, waited, events: events.length };
}

async function read(statePath) {
  const state = JSON.parse(readFileSync(statePath, 'utf8'));
  const { abi } = compile();
  const p = provider();
  const code = await p.getCode(state.address);
  check(code === state.code, 'the same code');
  const token = new Contract(state.address, abi, p);
  // The transfers sent just before the stop have run, once each.
  for (const hash of state.pendingTxs) {
    const late = await p.waitForTransaction(hash, 1, WAIT_MS);
    check(late && late.status === 1 && late.logs.length === 1, `the transfer ${hash} sent before the stop ran`);
  }
  check((await token.balanceOf(state.holder)).toString() === state.holderBalance, "the sender's balance");
  check((await token.balanceOf(state.receiver)).toString() === state.receiverBalance, "the receiver's balance");

  const iface = new Interface(abi);
  const events = await transfers(p, iface, state.address);
  // Newer blocks' logs come first in the engine's answer.
  const txs = events.map((e) => e.tx).sort();
  check(events.length === 3 && txs.join() === [state.transferTx, ...state.pendingTxs].sort().join(),
        `the events ${JSON.stringify(events)}`);

  const rc = await p.getTransactionReceipt(state.transferTx);
  check(rc && rc.status === 1, 'the transfer has its receipt');
  check(rc.logs.length === 1, `the transfer's receipt has ${rc.logs.length} logs`);
  const ev = iface.parseLog(rc.logs[0]);
  check(ev.name === 'Transfer' && ev.args.to === state.receiver && ev.args.value.toString() === state.transferAmount,
        "the receipt's event");
  check(rc.gasUsed.toString() === state.transferGas, `gas used ${rc.gasUsed} against ${state.transferGas}`);
  const reverted = await p.getTransactionReceipt(state.revertTx);
  check(reverted && reverted.status === 0, 'the reverted transaction is still failed');
  return {
    address: state.address,
    code: code.length,
    logs: rc.logs.length,
    gasUsed: rc.gasUsed.toString(),
    events: events.length,
  };
}

try {
  const out = mode === 'deploy' ? await deploy(third, fourth) : await read(third);
  console.log(JSON.stringify(out));
  process.exit(0);
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
}
