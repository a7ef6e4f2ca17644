// Light and dark. The choice ("light", "dark" or "system") lives in local
// storage; the theme in force is the root's data-theme, on which the style
// sheet keys every dark value. The native side gets the choice too, so the
// next start opens in the right theme before the page has loaded.

import { B, load } from './base.js';

export const THEMES = ['light', 'dark', 'system'];
export const THEME_KEY = 'kavri-chat:theme';
export const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

export function themeChoice() {
  const choice = load(THEME_KEY, 'system');
  return THEMES.includes(choice) ? choice : 'system';
}

export function applyTheme() {
  const choice = themeChoice();
  const dark = choice === 'dark' || (choice === 'system' && systemDark.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  B.setTheme(choice).catch(() => {});
}
