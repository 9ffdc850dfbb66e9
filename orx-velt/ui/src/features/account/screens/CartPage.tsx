// The cart (empty: nothing is sold through a cart yet).


export const CartPage = () => <div data-testid="cart-page" />;
