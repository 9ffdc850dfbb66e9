// Tests of the fee rules, addresses and amounts, and the desktop signing of
// a type-2 transaction.
import { afterEach, describe, expect, it } from "vitest";
import { Transaction, Wallet } from "ethers";
import { GWEI, displayFee, feeDataFrom, feeOverrides, txFees, weiToCoins } from "./fees";
import { isValidAddress, signType2, toBaseUnits } from "./evm";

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

/** The address with the case of its first (or last) hex letter swapped. */
function flipLetter(a: string, last = false): string {
  const body = a.slice(2);
  const idx = last ? body.search(/[a-fA-F][0-9]*$/) : body.search(/[a-fA-F]/);
  const c = body[idx];
  const swapped = c === c.toUpperCase() ? c.toLowerCase() : c.toUpperCase();
  return "0x" + body.slice(0, idx) + swapped + body.slice(idx + 1);
}

describe("addresses and amounts", () => {
  const good = new Wallet("0x" + "11".repeat(32)).address;
  const eip55 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"; // checksum example of the address standard
  it.each([
    ["checksummed", good, true],
    ["all lower case", good.toLowerCase(), true],
    ["all upper case", "0x" + good.slice(2).toUpperCase(), true],
    ["first letter's case changed", flipLetter(good), false],
    ["last letter's case changed", flipLetter(good, true), false],
    ["standard example", eip55, true],
    ["standard example, first letter's case changed", flipLetter(eip55), false],
    ["too short", "0x1234", false],
    ["not hex", "0x" + "g".repeat(40), false],
    ["no 0x prefix", good.slice(2) + "00", false],
  ])("%s: %s valid=%s", (_n, a, ok) => {
    expect(isValidAddress(a)).toBe(ok);
  });
  it("flipped rows really change a letter", () => {
    expect(flipLetter(good)).not.toBe(good);
    expect(flipLetter(good).toLowerCase()).toBe(good.toLowerCase());
    expect(flipLetter(good, true)).not.toBe(flipLetter(good));
  });
  it.each([["1.5", 18, 1_500_000_000_000_000_000n], ["0.000001", 6, 1n], ["2", 0, 2n]])("%s with %d decimals", (a, d, v) =>
    expect(toBaseUnits(a, d)).toBe(v),
  );
});

describe("desktop signing of a type-2 transaction", () => {
  const w = new Wallet("0x" + "22".repeat(32));
  const fields = {
    to: new Wallet("0x" + "11".repeat(32)).address,
    value: 1n,
    data: "0x",
    gasLimit: 21000n,
    maxPriorityFeePerGas: 25n * GWEI,
    maxFeePerGas: 105n * GWEI,
    nonce: 7,
    chainId: 80002n,
  };
  const calls: { cmd: string; args: unknown }[] = [];
  /** The desktop bridge answering wallet_sign_hash as the desktop program does: parity (or 27/28) and 0x-prefixed r, s. */
  function installBridge(vForm: "parity" | "27", signer = w) {
    calls.length = 0;
    (globalThis as Record<string, unknown>).__TAURI_INTERNALS__ = {
      invoke: async (cmd: string, args: { hashHex: string }) => {
        calls.push({ cmd, args });
        if (cmd !== "wallet_sign_hash") throw new Error(`unexpected ${cmd}`);
        const sig = signer.signingKey.sign(args.hashHex);
        return { v: vForm === "parity" ? sig.yParity : 27 + sig.yParity, r: sig.r, s: sig.s };
      },
      transformCallback: () => 0,
    };
  }
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).__TAURI_INTERNALS__;
  });
  it.each(["parity", "27"] as const)("the signed transaction recovers to the wallet (v as %s)", async (vForm) => {
    installBridge(vForm);
    const raw = await signType2(fields);
    expect(raw.startsWith("0x02")).toBe(true);
    const back = Transaction.from(raw);
    expect(back.from).toBe(w.address);
    expect(back.chainId).toBe(80002n);
    expect(back.nonce).toBe(7);
    expect(back.maxFeePerGas).toBe(105n * GWEI);
    expect(back.to).toBe(fields.to);
    expect(calls).toHaveLength(1);
    expect((calls[0].args as { hashHex: string }).hashHex).toBe(back.unsignedHash.toLowerCase());
  });
  it("a signature by another key does not recover to the wallet", async () => {
    installBridge("parity", new Wallet("0x" + "33".repeat(32)));
    expect(Transaction.from(await signType2(fields)).from).not.toBe(w.address);
  });
});
