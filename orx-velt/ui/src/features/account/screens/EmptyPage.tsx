// An account page with nothing to show yet (bids, won auctions, sales).


export const EmptyPage = () => <div />;
