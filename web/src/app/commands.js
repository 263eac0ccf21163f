// The program's 44 commands as the page calls them, with their argument keys, and the shell's
// links of the launch. Each resolves with the command's reply or rejects with its message.

export function commands(invoke) {
  return {
    rootDir: () => invoke("root_dir"),
    listCourses: () => invoke("list_courses"),
    listSessions: (course) => invoke("list_sessions", { course }),
    createSession: (course, documentPaths, name) =>
      invoke("create_session", name ? { course, documentPaths, name } : { course, documentPaths }),
    openSession: (course, sessionId) => invoke("open_session", { course, sessionId }),
    deleteSession: (course, sessionId) => invoke("delete_session", { course, sessionId }),
    addDocuments: (documentPaths) => invoke("add_documents", { documentPaths }),
    currentSession: () => invoke("current_session"),
    readEvents: () => invoke("read_events"),
    // `atTakePosition`: logged at the take's position when the program has the key (the reply).
    appendEvent: (event, atTakePosition = false) => invoke("append_event", atTakePosition ? { event, atTakePosition } : { event }),
    exportJson: () => invoke("export_json"),
    exportMarkdown: () => invoke("export_markdown"),
    revealInFolder: (path) => invoke("reveal_in_folder", { path }),
    openExternalUrl: (url) => invoke("open_external_url", { url }),
    // `where`, {course, sessionId}: a session other than the open one.
    persistSlideOcr: (documentId, page, text, where = null) =>
      invoke("persist_slide_ocr", where ? { documentId, page, text, course: where.course, sessionId: where.sessionId } : { documentId, page, text }),
    backfillSlideText: () => invoke("backfill_slide_text"),
    libreofficeAvailable: () => invoke("libreoffice_available"),
    xfaFlattenerAvailable: () => invoke("xfa_flattener_available"),
    detectMcpHosts: () => invoke("detect_mcp_hosts"),
    installMcpConnector: (hostId) => invoke("install_mcp_connector", { hostId }),
    uninstallMcpConnector: (hostId) => invoke("uninstall_mcp_connector", { hostId }),
    getTranscriptionSettings: () => invoke("get_transcription_settings"),
    setTranscriptionProvider: (provider) => invoke("set_transcription_provider", { provider }),
    audioInfo: () => invoke("audio_info"),
    importAudio: (sourcePath) => invoke("import_audio", { sourcePath }),
    startRecording: (fresh) => invoke("start_recording", { fresh }),
    pauseRecording: () => invoke("pause_recording"),
    resumeRecording: () => invoke("resume_recording"),
    stopRecording: () => invoke("stop_recording"),
    recordingState: () => invoke("recording_state"),
    currentTimeMs: () => invoke("current_time_ms"),
    // `take`: { take, file } of the take to transcribe (none: the current one).
    startTranscription: (backend, clerkToken, proxyUrl, take = null) => {
      const args = { backend };
      if (clerkToken != null) args.clerkToken = clerkToken;
      if (proxyUrl != null) args.proxyUrl = proxyUrl;
      if (take?.take != null) args.take = take.take;
      if (take?.file != null) args.file = take.file;
      return invoke("start_transcription", args);
    },
    stopTranscription: () => invoke("stop_transcription"),
    transcriptionState: () => invoke("transcription_state"),
    clerkTokenResponse: (nonce, token) => invoke("clerk_token_response", { nonce, token }),
    whisperAvailable: () => invoke("whisper_available"),
    listWhisperModels: () => invoke("list_whisper_models"),
    downloadWhisperModel: (modelName) => invoke("download_whisper_model", { modelName }),
    deleteWhisperModel: (modelName) => invoke("delete_whisper_model", { modelName }),
    anyWhisperModelPresent: () => invoke("any_whisper_model_present"),
    buildSearchIndex: () => invoke("build_search_index"),
    updateSearchIndex: () => invoke("update_search_index"),
    searchIndexStatus: () => invoke("search_index_status"),
    deleteSearchIndex: () => invoke("delete_search_index"),
    searchHybrid: (args) => invoke("search_hybrid", args),
    // The shell's: the marrowby: links of the launch that started the program (null: none).
    currentLinks: () => invoke("plugin:deep-link|get_current"),
  };
}
