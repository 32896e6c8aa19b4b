export const greeting = "héllo   world";
