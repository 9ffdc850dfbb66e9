// Keys as the keyboard handlers read them. The desktop window's web view
// reports Shift+Tab as the key "Unidentified" with the code "Tab" (its
// other keys, shifted or not, come with their names), so a handler of Tab
// asks for either.

/** True for Tab and Shift+Tab, whichever of the key's name and its code the platform gives. */
export const isTabKey = (e: { key: string; code: string }): boolean => e.key === "Tab" || e.code === "Tab";
