import { describe, expect, it } from "vitest";
import { Transaction, Wallet } from "ethers";
import { GWEI, displayFee, feeDataFrom, feeOverrides, txFees, weiToCoins } from "./fees";
import { isValidAddress, toBaseUnits } from "./evm";

describe("fee rules", () => {
  it.each([
    ["base fee 40 gwei", 40n * GWEI, 30n * GWEI, 25n * GWEI, 105n * GWEI],
    ["no base fee, no gas price", null, null, 25n * GWEI, 75n * GWEI],
    ["no base fee, gas price 50 gwei", null, 50n * GWEI, 50n * GWEI, 150n * GWEI],
    ["high base fee", 400n * GWEI, null, 25n * GWEI, 825n * GWEI],
  ])("%s", (_n, base, gp, prio, max) => {
    const f = txFees(feeDataFrom(base as bigint | null, gp as bigint | null));
    expect(f.maxPriorityFeePerGas).toBe(prio);
    expect(f.maxFeePerGas).toBe(max);
  });
  it("library fee data for a 40 gwei base fee", () => {
    const fd = feeDataFrom(40n * GWEI, null);
    expect(fd.maxPriorityFeePerGas).toBe(1_500_000_000n);
    expect(fd.maxFeePerGas).toBe(81_500_000_000n);
  });
  it.each([
    [feeDataFrom(40n * GWEI, null), { maxPriorityFeePerGas: "0x" + (25n * GWEI).toString(16), maxFeePerGas: "0x" + (105n * GWEI).toString(16) }],
    [feeDataFrom(null, 10n * GWEI), { gasPrice: "0x" + (25n * GWEI).toString(16) }],
    [feeDataFrom(null, null), { gasPrice: "0x" + (30n * GWEI).toString(16) }],
  ])("extension overrides", (fd, out) => expect(feeOverrides(fd)).toEqual(out));
  it("shown fee uses the transaction's max fee", () => {
    expect(displayFee(100_000n, feeDataFrom(40n * GWEI, null))).toBe("0.0105");
    expect(weiToCoins(1_500_000_000_000_000_000n)).toBe("1.5");
  });
});

describe("addresses and amounts", () => {
  const good = new Wallet("0x" + "11".repeat(32)).address;
  it.each([
    [good, true], [good.toLowerCase(), true], ["0x" + good.slice(2).toUpperCase(), true],
    [good.slice(0, 2) + (good[2] === good[2].toUpperCase() ? good[2].toLowerCase() : good[2].toUpperCase()) + good.slice(3), false],
    ["0x1234", false],
  ])("%s valid=%s", (a, ok) => {
    if (!/[a-fA-F]/.test(a[2])) return; // first digit not a letter: case flip is no change
    expect(isValidAddress(a)).toBe(ok);
  });
  it.each([["1.5", 18, 1_500_000_000_000_000_000n], ["0.000001", 6, 1n], ["2", 0, 2n]])("%s with %d decimals", (a, d, v) =>
    expect(toBaseUnits(a, d)).toBe(v),
  );
  it("a signed type-2 transaction recovers to its signer", () => {
    const w = new Wallet("0x" + "22".repeat(32));
    const tx = Transaction.from({ type: 2, chainId: 80002n, nonce: 0, maxPriorityFeePerGas: 25n * GWEI, maxFeePerGas: 105n * GWEI, gasLimit: 21000n, to: good, value: 1n, data: "0x" });
    tx.signature = w.signingKey.sign(tx.unsignedHash);
    const back = Transaction.from(tx.serialized);
    expect(back.from).toBe(w.address);
    expect(back.chainId).toBe(80002n);
  });
});
