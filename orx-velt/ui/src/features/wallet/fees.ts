// Fee rules for transactions on the EVM chain. All amounts are in wei.
export const GWEI = 1_000_000_000n;
export const MIN_PRIORITY_FEE = 25n * GWEI;
export const FALLBACK_GAS_PRICE = 30n * GWEI;
export const LIBRARY_PRIORITY_FEE = 1_500_000_000n;
export const CONTRACT_GAS_FALLBACK = 500_000n;
export const TRANSFER_GAS_FALLBACK = 100_000n;
export const NATIVE_TRANSFER_GAS = 21_000n;

export interface FeeData {
  lastBaseFeePerGas: bigint | null;
  gasPrice: bigint | null;
  maxPriorityFeePerGas: bigint | null;
  maxFeePerGas: bigint | null;
}

/** Fee data as derived from the latest block's base fee and the endpoint's gas price. */
export function feeDataFrom(baseFee: bigint | null, gasPrice: bigint | null): FeeData {
  if (baseFee == null) return { lastBaseFeePerGas: null, gasPrice, maxPriorityFeePerGas: null, maxFeePerGas: null };
  return {
    lastBaseFeePerGas: baseFee,
    gasPrice,
    maxPriorityFeePerGas: LIBRARY_PRIORITY_FEE,
    maxFeePerGas: 2n * baseFee + LIBRARY_PRIORITY_FEE,
  };
}

/** The EIP-1559 fees a desktop transaction goes out with. */
export function txFees(fd: FeeData): { maxPriorityFeePerGas: bigint; maxFeePerGas: bigint } {
  let priority = fd.maxPriorityFeePerGas ?? fd.gasPrice ?? MIN_PRIORITY_FEE;
  if (priority < MIN_PRIORITY_FEE) priority = MIN_PRIORITY_FEE;
  const floor = (fd.lastBaseFeePerGas ?? fd.gasPrice ?? priority) * 2n + priority;
  const maxFee = fd.maxFeePerGas != null && fd.maxFeePerGas > floor ? fd.maxFeePerGas : floor;
  return { maxPriorityFeePerGas: priority, maxFeePerGas: maxFee };
}

export type FeeOverrides = { maxPriorityFeePerGas: string; maxFeePerGas: string } | { gasPrice: string };
const hex = (v: bigint) => "0x" + v.toString(16);

/** Fee fields for requests handed to the wallet extension. */
export function feeOverrides(fd: FeeData): FeeOverrides {
  if (fd.maxPriorityFeePerGas != null && fd.maxFeePerGas != null) {
    const f = txFees(fd);
    return { maxPriorityFeePerGas: hex(f.maxPriorityFeePerGas), maxFeePerGas: hex(f.maxFeePerGas) };
  }
  const gp = fd.gasPrice == null ? FALLBACK_GAS_PRICE : fd.gasPrice < MIN_PRIORITY_FEE ? MIN_PRIORITY_FEE : fd.gasPrice;
  return { gasPrice: hex(gp) };
}

/** Whole-coin text of an amount of wei (up to 18 decimals, trailing zeros dropped). */
export function weiToCoins(wei: bigint): string {
  const neg = wei < 0n;
  const a = neg ? -wei : wei;
  const whole = a / 10n ** 18n;
  const frac = (a % 10n ** 18n).toString().padStart(18, "0").replace(/0+$/, "");
  return (neg ? "-" : "") + whole.toString() + (frac ? "." + frac : "");
}

/** The fee shown to the user: gas times the max fee the transaction will carry. */
export const displayFee = (gas: bigint, fd: FeeData): string => weiToCoins(gas * txFees(fd).maxFeePerGas);
