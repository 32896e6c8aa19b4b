// The theme lives on the root element's "dark" class; it follows the system preference until
// the user picks one, which the queue store keeps.

export function prefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function isDarkTheme(): boolean {
  return document.documentElement.classList.contains('dark');
}

export function setDarkTheme(on: boolean): void {
  document.documentElement.classList.toggle('dark', on);
}
