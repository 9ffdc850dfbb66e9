// Contract-call requests of the marketplace: auction bids, cancellations,
// claims and registrations, NFT approvals and transfers, and the play-switch
// registry. Each returns a request for `sendTransaction`.
import { Interface } from "ethers";
import { config } from "../../shared/config";
import { contractCallRequest, estimateGas, getFeeData, rpc, type TxRequest } from "./evm";
import { weiToCoins } from "./fees";

export const auction = new Interface([
  "function Auctions(uint256) view returns (uint256 tokenId, uint256 startingBid, uint256 highestBid, uint256 bidIdx, uint256 endTime, address nftCA, address owner, bool complete)",
  "function Deals(address) view returns (uint256 fee, uint256 biddingMinutes, address feeRecipient)",
  "function bid(uint256 _auctionIdx, uint256 _price)",
  "function bidCancellation(uint256 _auctionIdx, uint256 _bidIdx)",
  "function cancellation(uint256 _auctionIdx)",
  "function paused() view returns (bool)",
  "function registration(address _nftCA, uint256 _tokenId, uint256 _price)",
  "function withdrawNft(uint256 _auctionIdx)",
  "function withdrawToken(uint256 _auctionIdx)",
]);
export const registry = new Interface(["function register(address nftCA, uint256 tokenId)", "function unregister(address nftCA, uint256 tokenId)"]);
export const erc721 = new Interface([
  "function setApprovalForAll(address operator, bool approved)",
  "function isApprovedForAll(address owner, address operator) view returns (bool)",
  "function safeTransferFrom(address from, address to, uint256 tokenId)",
  "function transferFrom(address from, address to, uint256 tokenId)",
]);
const erc20Approve = new Interface(["function approve(address spender, uint256 amount) returns (bool)"]);

const A = () => config.nftAuctionAddress;
export const cancelSaleRequest = (auctionIdx: number | string, from: string) => contractCallRequest(from, A(), auction.encodeFunctionData("cancellation", [auctionIdx]));
export const approveTokenRequest = (from: string, spender: string, amount: bigint, token = config.ormixTokenAddress) =>
  contractCallRequest(from, token, erc20Approve.encodeFunctionData("approve", [spender, amount]), null);
export const approveCollectionRequest = (from: string, operator: string, collection: string) => contractCallRequest(from, collection, erc721.encodeFunctionData("setApprovalForAll", [operator, true]));
export const bidRequest = (auctionIdx: number | string, price: bigint, from: string) => contractCallRequest(from, A(), auction.encodeFunctionData("bid", [auctionIdx, price]));
export const withdrawNftRequest = (auctionIdx: number | string, from: string) => contractCallRequest(from, A(), auction.encodeFunctionData("withdrawNft", [auctionIdx]));
export const withdrawTokenRequest = (auctionIdx: number | string, from: string) => contractCallRequest(from, A(), auction.encodeFunctionData("withdrawToken", [auctionIdx]));
export const cancelBidRequest = (auctionIdx: number | string, bidIdx: number | string, from: string) => contractCallRequest(from, A(), auction.encodeFunctionData("bidCancellation", [auctionIdx, bidIdx]));

export async function registerAuctionRequest(from: string, collection: string, tokenId: string, price: bigint): Promise<TxRequest> {
  const r = await rpc<string>("eth_call", [{ to: A(), data: auction.encodeFunctionData("Deals", [collection]) }, "latest"]);
  const deal = auction.decodeFunctionResult("Deals", r);
  if (BigInt(deal[1]) === 0n) throw new Error("This NFT collection is not registered for auction");
  const { displayFeeInMATIC: _omit, ...req } = await contractCallRequest(from, A(), auction.encodeFunctionData("registration", [collection, tokenId, price]), null);
  void _omit;
  return req;
}
export async function transferNftRequest(from: string, to: string, collection: string, tokenId: string): Promise<TxRequest> {
  const { displayFeeInMATIC: _omit, ...req } = await contractCallRequest(from, collection, erc721.encodeFunctionData("transferFrom", [from, to, tokenId]), null);
  void _omit;
  return req;
}
export const approvePlaySwitchRequest = (collection: string, from: string) => approveCollectionRequest(from, config.playSwitchAddress, collection);
export const playSwitchRequest = (collection: string, tokenId: string, from: string, kind: "register" | "unregister") =>
  contractCallRequest(from, config.playSwitchAddress, registry.encodeFunctionData(kind, [collection, tokenId]));

export async function isApprovedForAll(collection: string, owner: string, operator = A()): Promise<boolean> {
  const r = await rpc<string>("eth_call", [{ to: collection, data: erc721.encodeFunctionData("isApprovedForAll", [owner, operator]) }, "latest"]);
  return Boolean(erc721.decodeFunctionResult("isApprovedForAll", r)[0]);
}

export interface ApprovalFeeEstimate {
  gasEstimate: bigint;
  gasPriceWei: bigint;
  totalGasFeeInMATIC: string; // whole coins
}

/** The fee of a token approval: estimated gas of approve × (gas price, else max fee per gas). */
export async function approvalFeeEstimate(from: string, spender: string, amount: bigint, token = config.ormixTokenAddress): Promise<ApprovalFeeEstimate> {
  const gasEstimate = await estimateGas({ from, to: token, data: erc20Approve.encodeFunctionData("approve", [spender, amount]) });
  const fd = await getFeeData();
  const gasPriceWei = fd.gasPrice ?? fd.maxFeePerGas;
  if (gasPriceWei == null) throw new Error("Could not fetch gas price");
  return { gasEstimate, gasPriceWei, totalGasFeeInMATIC: weiToCoins(gasEstimate * gasPriceWei) };
}
