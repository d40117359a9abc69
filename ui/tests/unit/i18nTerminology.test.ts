import { describe, expect, it } from "vitest";
import { tables } from "../../src/shared/i18n/tables";
import { languageNameKey, ONBOARDING_LANGUAGES } from "../../src/main/lib/onboardingRules";

// Whole words, also next to letters outside ASCII (\b knows only ASCII).
const words = (list: string, flags = "iu") => new RegExp(`(?<![\\p{L}\\p{N}])(?:${list})(?![\\p{L}\\p{N}])`, flags);

interface Term {
  word: RegExp; // the one word the texts naming it use
  not?: RegExp; // other words for it, in no text of the language
}

// One word for one thing: per language the word a concept goes by, and the
// other words it must not go by anywhere.
const GLOSSARY: Record<string, Record<string, Term>> = {
  polish: {
    de: { word: /überarbeit/i, not: /verfeiner|aufbereit|polier|glätt/i },
    fr: { word: /reformul/i, not: /affin|peaufin|polissage|polir/i },
    es: { word: /pul[ie]/i, not: /refin|retoc/i },
    it: { word: /rifini/i, not: /perfezion|lucid/i },
    pt: { word: /refin/i, not: /polimento|polir|aprimor/i },
    ru: { word: /шлиф/i, not: /приводят в порядок|доработ|редактур|полиров/i },
    zh: { word: /润色/, not: /整理|修饰|精修/ },
    ja: { word: /整形/, not: /リファイン|整え|整えた|推敲|校正/ },
    ko: { word: /다듬/, not: /리파인|정리|윤문/ },
  },
  profile: {
    de: { word: /profil/i, not: /Konfiguration/ },
    fr: { word: /profil/i },
    es: { word: /perfil/i },
    it: { word: /profil/i },
    pt: { word: /perfi/i },
    ru: { word: /профил/i },
    zh: { word: /配置/, not: /档案|方案/ },
    ja: { word: /プロファイル/, not: /プロフィール/ },
    ko: { word: /프로필/, not: /프로파일/ },
  },
  model: {
    de: { word: /modell/i },
    fr: { word: /modèle/i },
    es: { word: /modelo/i },
    it: { word: /modell/i },
    pt: { word: /modelo/i },
    ru: { word: /модел/i },
    zh: { word: /模型/ },
    ja: { word: /モデル/ },
    ko: { word: /모델/ },
  },
  dictation: {
    de: { word: /Diktat/ },
    fr: { word: /dictée/i },
    es: { word: /dictado/i },
    it: { word: /dettatur/i },
    pt: { word: /ditado/i },
    ru: { word: /диктовк/i },
    zh: { word: /听写/ },
    ja: { word: /音声入力/, not: /ディクテーション/ },
    ko: { word: /받아쓰기/, not: /딕테이션|구술/ },
  },
  hotkey: {
    de: { word: /Tastenkürzel/, not: /Hotkey|Shortcut|Kurzbefehl/ },
    fr: { word: /raccourci/i, not: /hotkey|touche rapide/i },
    es: { word: /atajo/i, not: /hotkey|tecla de acceso/i },
    it: { word: /scorciatoi/i, not: /hotkey|tasto rapido/i },
    pt: { word: /atalho/i, not: /hotkey|tecla de atalho/i },
    ru: { word: /сочетани/i, not: /горяч|хоткей|шорткат/i },
    zh: { word: /快捷键/, not: /热键/ },
    ja: { word: /ショートカット/, not: /ホットキー/ },
    ko: { word: /단축키/, not: /핫키/ },
  },
  trigger: {
    de: { word: /Auslöse/ },
    fr: { word: /déclenchement/i },
    es: { word: /activación/i },
    it: { word: /attivazione/i },
    pt: { word: /acionamento/i },
    ru: { word: /срабатывани/i, not: /режим\S* запуска/i },
    zh: { word: /触发方式/, not: /触发模式/ },
    ja: { word: /起動方法/, not: /トリガー/ },
    ko: { word: /실행 방식/, not: /트리거/ },
  },
  provider: {
    de: { word: /Anbieter/, not: /Provider/ },
    fr: { word: /fournisseur/i, not: /prestataire/i },
    es: { word: /proveedor/i },
    it: { word: /fornitor/i, not: /provider/i },
    pt: { word: /provedor/i, not: /fornecedor/i },
    ru: { word: /поставщик/i, not: /провайдер/i },
    zh: { word: /服务商/, not: /提供商|供应商/ },
    ja: { word: /プロバイダー/, not: /プロバイダ(?!ー)/ },
    ko: { word: /제공업체/, not: /제공자/ },
  },
};

// The texts that name each concept, the same in every language.
const CONCEPT_KEYS: Record<string, string[]> = {
  polish: [
    "cloud.tabs.polish",
    "cloud.polish.chooseTitle",
    "model.tabs.polish",
    "model.polishSection.title",
    "model.polish.deleteTitle",
    "model.polishServer.missing",
    "localAi.polish.title",
    "localAi.polish.description",
    "hotkey.autoRefine",
    "hotkey.autoRefineDesc",
    "settingsModal.recording.description",
    "history.notPolished",
    "about.feature.polish.title",
  ],
  profile: ["settingsModal.recording.description", "hotkey.custom.create"],
  model: ["nav.models", "localAi.active.model", "model.list.title", "localAi.polish.title", "pill.failure.noModel"],
  dictation: ["dashboard.totalCount", "hotkey.autoRefineDesc", "history.failedNoDetail", "startupNotice.historyUnavailable"],
  hotkey: ["nav.hotkey", "hotkey.shortcut", "onboarding.hotkey.title", "about.feature.hotkey.title", "hotkey.capture.taken"],
  trigger: ["hotkey.triggerMode", "hotkey.profile.customDesc", "settingsModal.recording.description"],
  provider: ["cloud.provider", "cloud.polish.chooseTitle", "pill.failure.cloudForbidden"],
};

// One form of address: the markers of the form each language does not use.
const OTHER_ADDRESS: Record<string, RegExp> = {
  // du, not Sie
  de: words("Sie|Ihr|Ihre|Ihren|Ihrem|Ihrer|Ihres|Ihnen", "u"),
  // vous, not tu
  fr: /(?<![\p{L}])(?:tu|toi|ton|ta|tes|te|t')(?![\p{L}])/iu,
  // tú, not usted
  es: words(
    "usted|ustedes|instale|elija|déjelo|escriba|seleccione|pulse|haga|descargue|compruebe|inténtelo|vuelva|conceda|introduzca|mantenga|suelte|espere|revise|verifique|elimine|añada|pruebe",
  ),
  // tu, not Lei or voi
  it: new RegExp(
    `${words("Lei|Suo|Sua|Suoi|Sue|La preghiamo", "u").source}|${words("voi|vostr[aoie]|scarichi|selezioni|installi|inserisca|scelga|verifichi|prema|tenga|apra|riprovi|attenda").source}`,
    "u",
  ),
  // você, not tu
  pt: words("[Tt]u|[Tt]eu|[Tt]ua|[Tt]eus|[Tt]uas|[Tt]e|ti|[Cc]ontigo|[Vv]ós|[Vv]osso|[Vv]ossa", "u"),
  // вы, not ты
  ru: words(
    "ты|тебя|тебе|тобой|твой|твоя|твоё|твое|твои|твоих|твоим|твоей|выбери|нажми|проверь|загрузи|попробуй|установи|введи|удерживай|отпусти|говори|скачай|открой|добавь",
  ),
  // 你, not 您
  zh: /您/,
  // です・ます, not the plain or casual style
  ja: /だよ|だね|よね|してね|しよう|しろ|じゃん|だ。|である/,
  // 합니다/하세요, not 해요 or 반말
  ko: /해요|돼요|있어요|없어요|예요|이에요|봐요|할게요|해라|한다\.|했다\./,
};

// Brazilian Portuguese throughout, as "você", "arquivo" and "baixar" say.
const PT_PT = words("ficheiros?|ecrã|utilizador(?:es)?|guardad[ao]s?|transferir|ligar a[o]?|ignora-o|registo|definições|predefinid[ao]s?");

const languages = Object.keys(tables).filter((l) => l !== "en");
// Texts without their placeholders ("{{hotkey}}" is no word of the language).
const entries = (lang: string) => Object.entries(tables[lang]).map(([key, text]) => [key, text.replace(/\{\{\w+\}\}/g, "")] as const);

describe("one word for one thing", () => {
  it.each(languages)("%s", (lang) => {
    const wrong: string[] = [];
    for (const [concept, perLang] of Object.entries(GLOSSARY)) {
      const term = perLang[lang];
      for (const key of CONCEPT_KEYS[concept]) {
        const text = tables[lang][key] ?? "";
        if (!term.word.test(text)) wrong.push(`${concept}: ${key} lacks ${term.word}: ${text}`);
      }
      if (term.not) for (const [key, text] of entries(lang)) if (term.not.test(text)) wrong.push(`${concept}: ${key} says ${text.match(term.not)?.[0]}: ${text}`);
    }
    if (lang === "pt") for (const [key, text] of entries(lang)) if (PT_PT.test(text)) wrong.push(`pt-PT: ${key}: ${text}`);
    expect(wrong).toEqual([]);
  });
});

describe("one form of address", () => {
  it.each(languages)("%s", (lang) => {
    const other = OTHER_ADDRESS[lang];
    const wrong = entries(lang)
      .filter(([, text]) => other.test(text))
      .map(([key, text]) => `${key}: ${text.match(other)?.[0]}: ${text}`);
    expect(wrong).toEqual([]);
  });
});

describe("the onboarding's dictation languages", () => {
  // Where a language really writes the name as English does.
  const SAME_AS_ENGLISH: Record<string, string[]> = {
    de: ["hi-IN"],
    fr: ["hi-IN"],
    es: ["hi-IN"],
    it: ["hi-IN", "yue-CN"],
    pt: ["hi-IN"],
  };

  it("are named in English as the English interface lists them", () => {
    for (const l of ONBOARDING_LANGUAGES) expect(tables.en[languageNameKey(l.code)]).toBe(l.label);
  });

  it.each(languages)("are named in %s", (lang) => {
    const wrong = ONBOARDING_LANGUAGES.filter((l) => {
      const name = tables[lang][languageNameKey(l.code)];
      return !name || (name === l.label && !(SAME_AS_ENGLISH[lang] ?? []).includes(l.code));
    }).map((l) => `${l.code}: ${tables[lang][languageNameKey(l.code)]}`);
    expect(wrong).toEqual([]);
  });
});
