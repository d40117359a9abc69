import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { dictionaryCommands, settingsCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import type { DictionaryEntry } from "../../shared/types";
import { useConfirm } from "../components/Confirm";
import { Icon } from "../components/Icons";
import { Button, Card, EmptyState, PageHeader } from "../components/ui";
import { showError, showSuccess } from "../components/toast";
import { useEventSubscriptions } from "../components/useEventSubscriptions";

export function DictionaryPage() {
  const { t, i18n } = useTranslation();
  const confirm = useConfirm();
  const [custom, setCustom] = useState<DictionaryEntry[]>([]);
  const [auto, setAuto] = useState<DictionaryEntry[]>([]);
  const [term, setTerm] = useState("");
  const [busy, setBusy] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);

  const load = useCallback(() => {
    dictionaryCommands.getCustomEntries().then(setCustom, (error) => UiLogger.error("failed_to_load_custom_dictionary", { error: errorText(error) }));
    dictionaryCommands.getAutoEntries().then(setAuto, (error) => UiLogger.error("failed_to_load_auto_dictionary", { error: errorText(error) }));
  }, []);
  useEffect(load, [load]);
  useEventSubscriptions(() => [events.onCorrectionLearned(load), events.onSettingsChanged(load)], [load]);

  const fail = (event: string, error: unknown) => {
    UiLogger.error(event, { error: errorText(error) });
    showError(errorText(error));
  };

  const add = async () => {
    const value = term.trim();
    if (!value) return;
    setBusy(true);
    try {
      const entry = await dictionaryCommands.addCustomEntry(value);
      setTerm("");
      showSuccess(t("dictionary.added", { term: entry.term }));
      load();
    } catch (error) {
      fail("failed_to_add_dictionary_entry", error);
    } finally {
      setBusy(false);
    }
  };

  const importCsv = async (file: File) => {
    try {
      const result = await dictionaryCommands.importCustomCsv(await file.text());
      showSuccess(t("dictionary.imported", { imported: result.imported, skipped: result.skipped }));
      load();
    } catch (error) {
      fail("failed_to_import_dictionary_csv", error);
    }
  };

  const removeCustom = async (entry: DictionaryEntry) => {
    try {
      await dictionaryCommands.deleteCustomEntry(entry.term);
      load();
    } catch (error) {
      fail("failed_to_delete_dictionary_entry", error);
    }
  };

  const removeAuto = async (entry: DictionaryEntry) => {
    try {
      await dictionaryCommands.deleteAutoEntry(entry.term);
      load();
    } catch (error) {
      fail("failed_to_delete_auto_dictionary_entry", error);
    }
  };

  const clearLearned = async () => {
    const ok = await confirm({
      title: t("dictionary.clearMemoryTitle"),
      description: t("dictionary.clearMemoryConfirm"),
      confirmText: t("dictionary.clearMemory"),
      variant: "danger",
    });
    if (!ok) return;
    try {
      await settingsCommands.clearCorrectionMemory();
      showSuccess(t("dictionary.memoryCleared"));
      load();
    } catch (error) {
      fail("failed_to_clear_correction_memory", error);
    }
  };

  return (
    <div className="page dictionary-page">
      <PageHeader title={t("dictionary.title")} description={t("dictionary.description")} />
      <Card
        title={t("dictionary.custom.title")}
        description={t("dictionary.custom.description")}
        actions={
          <>
            <input
              ref={fileRef}
              type="file"
              accept=".csv,text/csv"
              hidden
              data-testid="csv-input"
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = "";
                if (file) void importCsv(file);
              }}
            />
            <Button size="sm" variant="outline" onClick={() => fileRef.current?.click()}>
              <Icon name="upload" size={14} />
              {t("dictionary.import")}
            </Button>
          </>
        }
      >
        <form
          className="add-row"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <input className="text-field" aria-label={t("dictionary.addPlaceholder")} placeholder={t("dictionary.addPlaceholder")} value={term} onChange={(e) => setTerm(e.target.value)} />
          <Button type="submit" variant="primary" size="sm" disabled={busy || term.trim() === ""}>
            <Icon name="plus" size={14} />
            {t("dictionary.add")}
          </Button>
        </form>
        {custom.length === 0 ? (
          <EmptyState icon="dictionary">{t("dictionary.emptyCustom")}</EmptyState>
        ) : (
          <ul className="term-list" data-testid="custom-terms">
            {custom.map((entry) => (
              <li key={entry.term} className="term-chip">
                <span>{entry.term}</span>
                {entry.aliases.length > 0 && <span className="term-chip__aliases">{entry.aliases.join(", ")}</span>}
                <button type="button" className="term-chip__remove" aria-label={`${t("common.delete")} ${entry.term}`} onClick={() => void removeCustom(entry)}>
                  <Icon name="close" size={12} />
                </button>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card
        title={t("dictionary.auto.title")}
        description={t("dictionary.auto.description")}
        actions={
          <Button size="sm" variant="outline" onClick={() => void clearLearned()} disabled={auto.length === 0}>
            <Icon name="trash" size={14} />
            {t("dictionary.clearMemory")}
          </Button>
        }
      >
        {auto.length === 0 ? (
          <EmptyState icon="sparkles">{t("dictionary.emptyAuto")}</EmptyState>
        ) : (
          <ul className="auto-list" data-testid="auto-terms">
            {auto.map((entry) => (
              <li key={entry.term} className="auto-list__row">
                <div>
                  <span className="auto-list__term">{entry.term}</span>
                  <span className="auto-list__aliases">{t("dictionary.aliases", { aliases: entry.aliases.join(", ") })}</span>
                </div>
                <span className="auto-list__meta">
                  {t("dictionary.frequency", { count: entry.frequency })}
                  {entry.last_seen_at_ms > 0 && ` · ${new Date(entry.last_seen_at_ms).toLocaleDateString(i18n.language)}`}
                </span>
                <Button size="sm" variant="ghost" aria-label={`${t("common.delete")} ${entry.term}`} onClick={() => void removeAuto(entry)}>
                  <Icon name="trash" size={14} />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
