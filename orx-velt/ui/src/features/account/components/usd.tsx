// Cents as the account pages show a dollar amount ("$12.50").
export const usd = (c: number) => `$${(c / 100).toFixed(2)}`;
