// Tests of the NFT approval fee estimate.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Interface } from "ethers";
import { GWEI } from "./fees";
import { approvalFeeEstimate } from "./nft";

const erc20 = new Interface(["function approve(address spender, uint256 amount) returns (bool)"]);
const spender = "0x000000000000000000000000000000000000dEaD";
const token = "0x00000000000000000000000000000000000000aa";

/** A JSON-RPC endpoint stand-in: per method a result, or an error when the value is an Error. */
function stubRpc(answers: Record<string, unknown>) {
  const seen: { method: string; params: unknown[] }[] = [];
  vi.stubGlobal("fetch", async (_url: string, init: { body: string }) => {
    const { id, method, params } = JSON.parse(init.body);
    seen.push({ method, params });
    const a = answers[method];
    const body = a instanceof Error ? { jsonrpc: "2.0", id, error: { message: a.message } } : { jsonrpc: "2.0", id, result: a };
    return { json: async () => body } as Response;
  });
  return seen;
}
afterEach(() => vi.unstubAllGlobals());

describe("approval fee estimate", () => {
  it.each([
    ["the gas price when there is one", "0x" + (30n * GWEI).toString(16), { baseFeePerGas: "0x" + (40n * GWEI).toString(16) }, 30n * GWEI, "0.0015"],
    ["else the max fee per gas", new Error("no gas price"), { baseFeePerGas: "0x" + (40n * GWEI).toString(16) }, 81_500_000_000n, "0.004075"],
  ])("uses %s", async (_n, gasPrice, block, price, total) => {
    const seen = stubRpc({ eth_estimateGas: "0xc350", eth_gasPrice: gasPrice, eth_getBlockByNumber: block });
    const r = await approvalFeeEstimate("0x00000000000000000000000000000000000000f0", spender, 5n, token);
    expect(r).toEqual({ gasEstimate: 50_000n, gasPriceWei: price, totalGasFeeInMATIC: total });
    const est = seen.find((c) => c.method === "eth_estimateGas")!.params[0] as Record<string, string>;
    expect(est.to).toBe(token);
    expect(est.data).toBe(erc20.encodeFunctionData("approve", [spender, 5n]));
  });
  it("fails with the gas price text when neither price is there", async () => {
    stubRpc({ eth_estimateGas: "0xc350", eth_gasPrice: new Error("down"), eth_getBlockByNumber: {} });
    await expect(approvalFeeEstimate("0x00000000000000000000000000000000000000f0", spender, 5n, token)).rejects.toThrow("Could not fetch gas price");
  });
  it("a failed estimate fails the read", async () => {
    stubRpc({ eth_estimateGas: new Error("execution reverted"), eth_gasPrice: "0x1", eth_getBlockByNumber: {} });
    await expect(approvalFeeEstimate("0x00000000000000000000000000000000000000f0", spender, 5n, token)).rejects.toThrow("execution reverted");
  });
});
