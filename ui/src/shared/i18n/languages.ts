export interface UiLanguage {
  code: string;
  englishName: string;
  nativeName: string;
}

export const UI_LANGUAGES: UiLanguage[] = [
  { code: "en", englishName: "English", nativeName: "English" },
  { code: "zh", englishName: "Chinese", nativeName: "中文" },
  { code: "ja", englishName: "Japanese", nativeName: "日本語" },
  { code: "ko", englishName: "Korean", nativeName: "한국어" },
  { code: "fr", englishName: "French", nativeName: "Français" },
  { code: "de", englishName: "German", nativeName: "Deutsch" },
  { code: "es", englishName: "Spanish", nativeName: "Español" },
  { code: "pt", englishName: "Portuguese", nativeName: "Português" },
  { code: "ru", englishName: "Russian", nativeName: "Русский" },
  { code: "it", englishName: "Italian", nativeName: "Italiano" },
];

export const LANGUAGE_STORAGE_KEY = "app_language";
