import i18next, { type i18n as I18n, type LanguageDetectorModule } from "i18next";
import { initReactI18next } from "react-i18next";
import { LANGUAGE_STORAGE_KEY, UI_LANGUAGES } from "./languages";
import { english, loadTable, tableCode } from "./load";

export { UI_LANGUAGES, LANGUAGE_STORAGE_KEY };

/** A well-formed BCP 47 tag, or undefined ("C" and "POSIX" from a bare system locale are not). */
export function validLanguageTag(tag: string | null | undefined): string | undefined {
  if (typeof tag !== "string" || tag.length === 0) return undefined;
  try {
    return Intl.getCanonicalLocales(tag)[0];
  } catch {
    return undefined;
  }
}

function storedLanguage(): string | undefined {
  try {
    return validLanguageTag(window.localStorage.getItem(LANGUAGE_STORAGE_KEY));
  } catch {
    return undefined;
  }
}

/** The browser's first language tag, if any. */
export function browserLanguage(): string | undefined {
  if (typeof navigator === "undefined") return undefined;
  const list = navigator.languages && navigator.languages.length > 0 ? navigator.languages : [navigator.language];
  for (const tag of list) {
    const valid = validLanguageTag(tag);
    if (valid) return valid;
  }
  return undefined;
}

/** Local storage first, then the browser's languages; the result is cached under "app_language". */
const detector: LanguageDetectorModule = {
  type: "languageDetector",
  detect: () => storedLanguage() ?? browserLanguage() ?? "en",
  cacheUserLanguage: (lng: string) => {
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lng);
    } catch {
      // storage unavailable: detection runs again next time
    }
  },
};

function initI18n(): I18n {
  const instance = i18next.createInstance();
  // Only English up front; the chosen language joins it in ensureLanguage.
  const resources = { en: { translation: english } };
  void instance
    .use(detector)
    .use(initReactI18next)
    .init({
      resources,
      fallbackLng: "en",
      // Flat dotted keys: "a.b" and "a.b.c" can both be texts.
      keySeparator: false,
      nsSeparator: false,
      interpolation: { escapeValue: false },
      returnNull: false,
      initImmediate: false,
      react: { useSuspense: false },
    });
  return instance;
}

export const i18n = initI18n();

/** Loads the texts that serve this tag, unless they are already there. */
export async function ensureLanguage(tag: string | undefined): Promise<void> {
  const code = tableCode(tag);
  if (!code || i18n.hasResourceBundle(code, "translation")) return;
  try {
    const table = await loadTable(code);
    if (table) i18n.addResourceBundle(code, "translation", table);
  } catch {
    // a missing chunk leaves the English texts in place
  }
}

/** Settles once the detected language's texts are in; pages render after it. */
export const i18nReady: Promise<void> = ensureLanguage(i18n.language);

/** Switches the interface language; "auto" follows the browser and forgets the stored choice. */
export async function setInterfaceLanguage(code: string): Promise<void> {
  if (code === "auto") {
    try {
      window.localStorage.removeItem(LANGUAGE_STORAGE_KEY);
    } catch {
      // ignore
    }
    const detected = browserLanguage() ?? "en";
    await ensureLanguage(detected);
    await i18n.changeLanguage(detected);
    // changeLanguage caches the language; "auto" means nothing is stored.
    try {
      window.localStorage.removeItem(LANGUAGE_STORAGE_KEY);
    } catch {
      // ignore
    }
    return;
  }
  await ensureLanguage(code);
  await i18n.changeLanguage(code);
}

export default i18n;
