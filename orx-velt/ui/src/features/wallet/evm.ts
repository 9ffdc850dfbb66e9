// Chain access over JSON-RPC and building, signing and broadcasting of
// transactions. The desktop program only signs the 32-byte hash.
import { Interface, Signature, Transaction, getAddress } from "ethers";
import { chain, config } from "../../shared/config";
import { errorText, invoke, isDesktop } from "../../shared/native/bridge";
import { CONTRACT_GAS_FALLBACK, TRANSFER_GAS_FALLBACK, displayFee, feeDataFrom, feeOverrides, txFees, type FeeData } from "./fees";

let rpcId = 0;
export async function rpc<T>(method: string, params: unknown[], url = config.rpcUrl): Promise<T> {
  const res = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: ++rpcId, method, params }),
  });
  const body = (await res.json()) as { result?: T; error?: { message?: string } };
  if (body.error) throw new Error(body.error.message || "RPC error");
  return body.result as T;
}

export async function getFeeData(url = config.rpcUrl): Promise<FeeData> {
  const [block, gasPrice] = await Promise.all([
    rpc<{ baseFeePerGas?: string } | null>("eth_getBlockByNumber", ["latest", false], url),
    rpc<string>("eth_gasPrice", [], url).catch(() => null),
  ]);
  return feeDataFrom(block?.baseFeePerGas ? BigInt(block.baseFeePerGas) : null, gasPrice ? BigInt(gasPrice) : null);
}

export const getNonce = async (from: string, url = config.rpcUrl) =>
  Number(BigInt(await rpc<string>("eth_getTransactionCount", [from, "pending"], url)));

export const estimateGas = async (tx: Record<string, string>) => BigInt(await rpc<string>("eth_estimateGas", [tx]));

export const erc20 = new Interface([
  "function allowance(address owner, address spender) view returns (uint256)",
  "function approve(address spender, uint256 amount) returns (bool)",
  "function balanceOf(address owner) view returns (uint256)",
  "function decimals() view returns (uint8)",
  "function decreaseAllowance(address spender, uint256 subtractedValue) returns (bool)",
  "function increaseAllowance(address spender, uint256 addedValue) returns (bool)",
  "function name() view returns (string)",
  "function symbol() view returns (string)",
  "function totalSupply() view returns (uint256)",
  "function transfer(address to, uint256 amount) returns (bool)",
  "function transferFrom(address from, address to, uint256 amount) returns (bool)",
]);

export interface TxRequest {
  from: string;
  to: string;
  data: string;
  gas: number;
  gasPrice?: string;
  maxFeePerGas?: string;
  maxPriorityFeePerGas?: string;
  chainId?: string;
  value?: string;
  displayFeeInMATIC?: string;
}

export type SendResult =
  | { success: true; data: { method: string; action: "broadcast"; status: "broadcasted"; txhash: string } }
  | { success: false; error: string };

export interface UnsignedFields {
  to: string;
  value: bigint;
  data: string;
  gasLimit: bigint;
  maxFeePerGas: bigint;
  maxPriorityFeePerGas: bigint;
  nonce: number;
  chainId: bigint;
}

/** Builds the type-2 transaction, has the desktop wallet sign its hash and returns the signed raw form. */
export async function signType2(f: UnsignedFields): Promise<string> {
  const tx = Transaction.from({
    type: 2,
    chainId: f.chainId,
    nonce: f.nonce,
    maxPriorityFeePerGas: f.maxPriorityFeePerGas,
    maxFeePerGas: f.maxFeePerGas,
    gasLimit: f.gasLimit,
    to: f.to,
    value: f.value,
    data: f.data || "0x",
    accessList: [],
  });
  const hashHex = tx.unsignedHash.toLowerCase();
  const sig = await invoke<{ v: number; r: string; s: string }>("wallet_sign_hash", { hashHex });
  const v = sig.v >= 27 ? sig.v - 27 : sig.v;
  tx.signature = Signature.from({ r: sig.r.startsWith("0x") ? sig.r : "0x" + sig.r, s: sig.s.startsWith("0x") ? sig.s : "0x" + sig.s, v: 27 + (v & 1) });
  return tx.serialized;
}

export async function sendExtensionMessage(payload: Record<string, unknown>, kind: string): Promise<unknown> {
  const rt = (globalThis as { chrome?: { runtime?: { sendMessage?: Function; lastError?: { message?: string } } } }).chrome?.runtime;
  if (!rt?.sendMessage) throw new Error("Chrome runtime not available");
  return new Promise((resolve, reject) =>
    rt.sendMessage!(config.walletExtensionId, { type: kind, ...payload }, (reply: unknown) => {
      const err = (globalThis as { chrome?: { runtime?: { lastError?: { message?: string } } } }).chrome?.runtime?.lastError;
      if (err) reject(new Error(err.message ?? "Extension messaging failed"));
      else resolve(reply);
    }),
  );
}

/** Sends one request; never throws. */
export async function sendTransaction(request: TxRequest, kind: "WalletApproval" | "WalletConfirmation"): Promise<SendResult> {
  if (!isDesktop()) {
    try {
      return (await sendExtensionMessage(request as unknown as Record<string, unknown>, kind)) as SendResult;
    } catch (e) {
      return { success: false, error: errorText(e) || "Transaction failed." };
    }
  }
  const unlocked = await invoke<boolean>("wallet_is_unlocked").catch(() => false);
  if (!unlocked) await invoke("wallet_try_auto_unlock").catch(() => null);
  try {
    const [nonce, fd] = await Promise.all([getNonce(request.from), getFeeData()]);
    const fees = txFees(fd);
    const raw = await signType2({
      to: request.to,
      value: BigInt(request.value ?? 0),
      data: request.data || "0x",
      gasLimit: BigInt(request.gas),
      nonce,
      chainId: BigInt(chain.polygonChainId),
      ...fees,
    });
    const txhash = await rpc<string>("eth_sendRawTransaction", [raw]);
    return { success: true, data: { method: kind, action: "broadcast", status: "broadcasted", txhash } };
  } catch (e) {
    return { success: false, error: errorText(e) || "Transaction failed." };
  }
}

/** Token transfer request: gas = ceil(estimate × 1.2), fee fields from the fee overrides. */
export async function tokenTransferRequest(from: string, to: string, token: string, amount: bigint): Promise<TxRequest> {
  const data = erc20.encodeFunctionData("transfer", [getAddress(to), amount]);
  let gas: bigint;
  try {
    gas = ((await estimateGas({ from, to: token, data })) * 12n + 9n) / 10n;
  } catch (e) {
    console.warn("[sendERC20Transfer] estimateGas failed — using fallback:", e);
    gas = TRANSFER_GAS_FALLBACK;
  }
  let fees;
  let fd: FeeData | null = null;
  try {
    fd = await getFeeData();
    fees = feeOverrides(fd);
  } catch (e) {
    console.warn("[web3] getFeeOverrides error — using gasPrice fallback:", e);
    fees = { gasPrice: "0x" + (30n * 1_000_000_000n).toString(16) };
  }
  return { from, to: token, data, gas: Number(gas), ...fees, ...(fd ? { displayFeeInMATIC: displayFee(gas, fd) } : {}) };
}

/** A contract call request: gas = ceil(estimate × 3.5); the shown fee uses the same fee rules as the transaction. */
export async function contractCallRequest(from: string, to: string, data: string, fallback: bigint | null = CONTRACT_GAS_FALLBACK): Promise<TxRequest> {
  let est: bigint;
  try {
    est = await estimateGas({ from, to, data });
  } catch (e) {
    if (fallback == null) throw e;
    est = fallback;
  }
  const gas = (est * 35n + 9n) / 10n;
  const fd = await getFeeData().catch(() => feeDataFrom(null, null));
  return { from, to, data, gas: Number(gas), ...feeOverrides(fd), chainId: chain.polygonChainIdHex, displayFeeInMATIC: displayFee(est, fd) };
}

const decimalsCache = new Map<string, number>();
export async function tokenDecimals(token: string): Promise<number> {
  const c = decimalsCache.get(token);
  if (c !== undefined) return c;
  const r = await rpc<string>("eth_call", [{ to: token, data: erc20.encodeFunctionData("decimals") }, "latest"]);
  const d = Number(erc20.decodeFunctionResult("decimals", r)[0]);
  decimalsCache.set(token, d);
  return d;
}

export function unitsToNumber(v: bigint, decimals: number): number {
  const s = v.toString().padStart(decimals + 1, "0");
  return Number(`${s.slice(0, s.length - decimals)}.${s.slice(s.length - decimals)}`);
}

export async function balances(address: string): Promise<{ pol: number; ormix: number }> {
  const [native, tok, dec] = await Promise.all([
    rpc<string>("eth_getBalance", [address, "latest"]),
    rpc<string>("eth_call", [{ to: config.ormixTokenAddress, data: erc20.encodeFunctionData("balanceOf", [address]) }, "latest"]),
    tokenDecimals(config.ormixTokenAddress),
  ]);
  return { pol: unitsToNumber(BigInt(native), 18), ormix: unitsToNumber(BigInt(erc20.decodeFunctionResult("balanceOf", tok)[0]), dec) };
}

export async function waitForReceipt(hash: string): Promise<unknown> {
  for (;;) {
    const r = await rpc<unknown>("eth_getTransactionReceipt", [hash]).catch(() => null);
    if (r) return r;
    await new Promise((res) => setTimeout(res, 4000));
  }
}

/** EIP-55 check: all lower, all upper, or a correct checksum. */
export function isValidAddress(a: string): boolean {
  if (!/^0x[0-9a-fA-F]{40}$/.test(a)) return false;
  const body = a.slice(2);
  if (body === body.toLowerCase() || body === body.toUpperCase()) return true;
  try {
    return getAddress(a) === a;
  } catch {
    return false;
  }
}

/** Decimal text of a coin amount in base units. */
export function toBaseUnits(amount: string, decimals: number): bigint {
  const [w, f = ""] = amount.trim().split(".");
  return BigInt(w || "0") * 10n ** BigInt(decimals) + BigInt((f + "0".repeat(decimals)).slice(0, decimals) || "0");
}
