// Stands in for the desktop shell's IPC bridge. Injected before any page script
// with window.__MOCK_SETUP__ = { fixtures, settings, permissions, ... }.
(() => {
  const setup = window.__MOCK_SETUP__ || {};
  const fixtures = setup.fixtures || {};
  const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const state = {
    settings: clone(setup.settings),
    models: clone(fixtures.models || []),
    history: clone(fixtures.history || []),
    stats: clone(fixtures.stats || {}),
    permissions: Object.assign({ microphone: "granted", accessibility: "granted", screen_recording: "denied", input_monitoring: "granted" }, setup.permissions || {}),
    custom: [
      { term: "GitHub", aliases: [], frequency: 1, first_seen_at_ms: 0, last_seen_at_ms: 0, source: "custom_dictionary" },
      { term: "Kubernetes", aliases: ["cooper netties"], frequency: 1, first_seen_at_ms: 0, last_seen_at_ms: 0, source: "custom_dictionary" },
      { term: "murmex", aliases: [], frequency: 1, first_seen_at_ms: 0, last_seen_at_ms: 0, source: "custom_dictionary" },
    ],
    auto: [
      { term: "the", aliases: ["teh", "hte"], frequency: 5, first_seen_at_ms: 1767000000000, last_seen_at_ms: 1768400000000, source: "learned" },
      { term: "PostgreSQL", aliases: ["postgres q l"], frequency: 2, first_seen_at_ms: 1767100000000, last_seen_at_ms: 1768300000000, source: "learned" },
    ],
    log: setup.log || "",
    polishModels: setup.polishModels || [],
    downloadSteps: setup.downloadSteps ?? [[10, 52428800, 157286400], [55, 88080384, 157286400]],
    failCommands: setup.failCommands || {},
    version: setup.version || "1.2.0",
    captured: null,
    running: new Set(),
  };
  const calls = [];
  const listeners = new Map();

  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) || [])]) {
      try {
        cb(clone(payload));
      } catch (e) {
        console.error("mock listener failed", e);
      }
    }
  };
  const later = (fn, ms = 0) => setTimeout(fn, ms);

  const schemas = {
    stt: [
      { id: "volcengine-streaming", name: "Volcengine Streaming", fields: [{ name: "App ID", key: "app_id", required: true, default_value: "", example: "1234567890", secret: false }, { name: "Access Token", key: "api_key", required: true, default_value: "", example: "xxxx.xxxx.xxxx", secret: true }] },
      { id: "aliyun-stream", name: "Aliyun Realtime", fields: [{ name: "API Key", key: "api_key", required: true, default_value: "", example: "sk-xxxx", secret: true }, { name: "Model", key: "model", required: true, default_value: "qwen3-asr-flash-realtime", example: "qwen3-asr-flash-realtime", secret: false }] },
      { id: "elevenlabs", name: "ElevenLabs", fields: [{ name: "API Key", key: "api_key", required: true, default_value: "", example: "sk_xxxx", secret: true }, { name: "Base URL", key: "base_url", required: false, default_value: "wss://api.elevenlabs.io/v1/speech-to-text/realtime", example: "wss://api.elevenlabs.io/v1/speech-to-text/realtime", secret: false }] },
    ],
    polish: ["anthropic", "openai", "cerebras", "openrouter"].map((id) => ({
      id,
      name: { anthropic: "Anthropic", openai: "OpenAI", cerebras: "Cerebras", openrouter: "OpenRouter" }[id],
      fields: [{ name: "API Key", key: "api_key", required: true, default_value: "", example: "sk-xxxx", secret: true }, { name: "Model", key: "model", required: true, default_value: id === "cerebras" ? "gpt-oss-120b" : "", example: "model", secret: false }],
    })),
  };

  const matchesFilter = (e, f) => {
    if (f.search && !e.final_text.toLowerCase().includes(String(f.search).toLowerCase())) return false;
    if (f.engine === "local" && e.is_cloud) return false;
    if (f.engine === "cloud" && !e.is_cloud) return false;
    if (f.engine && f.engine !== "local" && f.engine !== "cloud" && e.stt_engine !== f.engine) return false;
    return true;
  };

  const dailyUsage = (days) => {
    const out = [];
    const today = new Date();
    for (let i = days - 1; i >= 0; i--) {
      const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
      const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      const count = (i * 7 + 3) % 11;
      out.push({ date, count, audio_ms: count * 9000, output_units: count * 14 });
    }
    return out;
  };

  const engineUsage = () => {
    const groups = new Map();
    for (const e of state.history) {
      const g = groups.get(e.stt_engine) || { engine: e.stt_engine, count: 0, sum: 0, n: 0 };
      g.count += 1;
      if (e.stt_duration_ms !== null && e.stt_duration_ms !== undefined) {
        g.sum += e.stt_duration_ms;
        g.n += 1;
      }
      groups.set(e.stt_engine, g);
    }
    return [...groups.values()]
      .map((g) => ({ engine: g.engine, count: g.count, avg_stt_ms: g.n ? Math.trunc(g.sum / g.n) : null }))
      .sort((a, b) => b.count - a.count || (a.engine < b.engine ? -1 : 1));
  };

  const settingsChanged = () => later(() => emit("settings-changed", state.settings));

  const handlers = {
    get_settings: () => state.settings,
    update_settings: ({ key, value }) => {
      if (!(key in state.settings) && key !== "hotkey") throw `Unknown setting key: ${key}`;
      state.settings[key] = value;
      settingsChanged();
      return null;
    },
    get_available_subdomains: ({ domain }) =>
      ({ it: ["general", "security", "hardware", "software", "web", "ai"], legal: ["general", "civil", "criminal", "corporate", "international"], medical: ["general", "pharmacy", "diagnostics", "cardiology", "neurology"] })[domain] || [],
    get_cloud_provider_schemas: () => schemas,
    // setup.checkResults: { stt, polish } answers of the connection checks
    check_active_cloud_stt_config: () => (setup.checkResults || {}).stt || { ok: true, kind: "ok", message: "Connection OK.", duration_ms: 12 },
    check_active_cloud_polish_config: () => (setup.checkResults || {}).polish || { ok: true, kind: "ok", message: "Connection OK.", duration_ms: 12 },
    check_permission: ({ kind }) => state.permissions[kind] || "not_determined",
    apply_permission: () => null,
    get_audio_devices: () => ["default", "USB Microphone"],
    get_platform: () => "linux",
    // setup.startupNotices: what start-up had to tell (damaged files set aside)
    get_startup_notices: () => setup.startupNotices || [],
    get_log_content: () => state.log,
    open_log_folder: () => null,
    get_models: () => state.models,
    get_polish_models: () => state.polishModels,
    download_polish_model_by_id: ({ modelId }) =>
      new Promise((resolve) => {
        later(() => emit("polish-model-download-progress", { downloaded: 30, model_id: modelId, progress: 30, total: 100 }), 30);
        later(() => {
          const m = state.polishModels.find((x) => x.id === modelId);
          if (m) m.downloaded = true;
          emit("polish-model-download-complete", { model_id: modelId });
          resolve(null);
        }, 400);
      }),
    cancel_polish_download: () => null,
    // setup.serverStatus: the local polish server lookup; setup.executables: paths that pass the check
    get_local_polish_server_status: () =>
      setup.serverStatus || { answering: false, command: "", configured_command: state.settings.local_polish_runtime?.server_command || "", found: false },
    check_local_polish_server_command: ({ command }) => {
      if (!command.startsWith("/")) throw "not_absolute";
      if (!(setup.executables || []).includes(command)) throw "not_executable";
      return null;
    },
    delete_polish_model_by_id: ({ modelId }) => {
      const m = state.polishModels.find((x) => x.id === modelId);
      if (m) m.downloaded = false;
      emit("polish-model-deleted", { model_id: modelId });
      return null;
    },
    is_model_downloaded: ({ modelName }) => Boolean(state.models.find((m) => m.name === modelName)?.downloaded),
    recommend_models_by_language: () =>
      state.models.map((m) => ({ accuracy_score: m.accuracy_score, display_name: m.display_name, downloaded: m.downloaded, engine_type: m.engine, model_name: m.name, size_mb: m.size_mb, speed_score: m.speed_score })),
    download_model: ({ modelName }) => {
      if (state.running.has(modelName)) throw `Model ${modelName} is already downloading`;
      return new Promise((resolve) => {
        let t = 30;
        for (const [progress, downloaded, total] of state.downloadSteps) {
          later(() => emit("model-download-progress", { downloaded, model: modelName, progress, total }), t);
          t += 60;
        }
        later(() => {
          const m = state.models.find((x) => x.name === modelName);
          if (m) m.downloaded = true;
          emit("model-download-complete", { model: modelName });
          resolve(null);
        }, t);
      });
    },
    cancel_download: () => null,
    delete_model: ({ modelName }) => {
      const m = state.models.find((x) => x.name === modelName);
      if (!m || !m.downloaded) throw `Model '${modelName}' not found at path: /models/${modelName}`;
      m.downloaded = false;
      later(() => emit("model-deleted", { model: modelName }));
      return null;
    },
    get_transcription_history: ({ filter }) => {
      const rows = state.history.filter((e) => matchesFilter(e, filter)).sort((a, b) => b.created_at - a.created_at);
      const offset = filter.offset ?? 0;
      return rows.slice(offset, offset + (filter.limit ?? 50));
    },
    get_history_count: ({ filter }) => state.history.filter((e) => matchesFilter(e, filter)).length,
    get_dashboard_stats: () => state.stats,
    get_daily_usage: ({ days }) => dailyUsage(days),
    get_engine_usage: () => engineUsage(),
    delete_transcription_entry: ({ id }) => {
      state.history = state.history.filter((e) => e.id !== id);
      return null;
    },
    clear_transcription_history: () => {
      state.history = [];
      return null;
    },
    retry_transcription: ({ id }) => {
      const e = state.history.find((x) => x.id === id);
      if (!e) throw "Entry not found";
      e.status = "success";
      e.final_text = e.raw_text = "hello again";
      return "hello again";
    },
    get_custom_dictionary_entries: () => state.custom,
    get_auto_dictionary_entries: () => state.auto,
    add_custom_dictionary_entry: ({ term }) => {
      const entry = { term, aliases: [], frequency: 1, first_seen_at_ms: 0, last_seen_at_ms: 0, source: "custom_dictionary" };
      state.custom.push(entry);
      state.custom.sort((a, b) => (a.term < b.term ? -1 : 1));
      settingsChanged();
      return entry;
    },
    delete_custom_dictionary_entry: ({ term }) => {
      state.custom = state.custom.filter((e) => e.term.toLowerCase() !== term.toLowerCase());
      settingsChanged();
      return null;
    },
    import_custom_dictionary_csv: () => ({ imported: 1, skipped: 0 }),
    delete_auto_dictionary_entry: ({ term }) => {
      state.auto = state.auto.filter((e) => e.term !== term);
      return true;
    },
    clear_correction_memory: () => {
      state.auto = [];
      return null;
    },
    open_correction_memory_directory: () => null,
    start_hotkey_capture: () => null,
    cancel_hotkey_capture: () => null,
    stop_hotkey_capture: ({ profileKey }) => {
      const hotkey = state.captured || "Ctrl+Shift+K";
      state.settings.shortcut_profiles[profileKey].hotkey = hotkey;
      settingsChanged();
      return hotkey;
    },
    get_shortcut_profiles: () => state.settings.shortcut_profiles,
    update_shortcut_profile: ({ key, profile }) => {
      state.settings.shortcut_profiles[key] = profile;
      settingsChanged();
      return null;
    },
    create_custom_profile: ({ profile }) => {
      if (state.settings.shortcut_profiles.custom) throw "custom_profile_already_exists";
      state.settings.shortcut_profiles.custom = profile;
      settingsChanged();
      return null;
    },
    delete_custom_profile: () => {
      if (!state.settings.shortcut_profiles.custom) throw "custom_profile_not_found";
      delete state.settings.shortcut_profiles.custom;
      settingsChanged();
      return null;
    },
    start_recording: () => "",
    stop_recording: () => null,
    show_main_window: () => null,
    show_pill_window: () => null,
    hide_pill_window: () => null,
    "plugin:app|version": () => state.version,
    "plugin:app|identifier": () => "app.murmex.desktop",
    "plugin:shell|open": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:window|set_shape": () => setup.shaped === true,
  };

  window.__MURMEX__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args) });
      return new Promise((resolve, reject) => {
        later(() => {
          try {
            if (state.failCommands[cmd]) throw state.failCommands[cmd];
            const handler = handlers[cmd];
            if (!handler) throw `command ${cmd} not found`;
            Promise.resolve(handler(args || {})).then((v) => resolve(clone(v)), reject);
          } catch (e) {
            reject(e);
          }
        });
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event)?.delete(cb);
    },
    emit(event, payload) {
      emit(event, payload);
    },
  };

  // setup.runningDownload: { model, total, everyMs } — a download the backend began at start-up, before
  // any window asked: its progress events flow whoever listens, 1 % a tick, until finishRunning().
  let finishRunning = () => {};
  if (setup.runningDownload) {
    const { model, total, everyMs = 100 } = setup.runningDownload;
    state.running.add(model);
    let percent = 0;
    const timer = setInterval(() => {
      percent = Math.min(99, percent + 1);
      emit("model-download-progress", { downloaded: Math.floor((total * percent) / 100), model, progress: percent, total });
    }, everyMs);
    finishRunning = () => {
      clearInterval(timer);
      state.running.delete(model);
      const m = state.models.find((x) => x.name === model);
      if (m) m.downloaded = true;
      emit("model-download-complete", { model });
    };
  }

  window.__mock = {
    calls,
    state,
    emit,
    listenerCount: (event) => (listeners.get(event) || new Set()).size,
    finishRunning: () => finishRunning(),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
})();
