// Every call of the hub window goes through here: one function per command, camelCase
// arguments, absent values left out. Failures are resolved answers with "ok": false; a rejected
// promise (an argument or access error) is a fault of this page and is passed on as thrown.

const bridge = window.__PELLACREST__;

export function available() {
  return Boolean(bridge && bridge.core && bridge.event);
}

function clean(args) {
  const out = {};
  for (const [k, v] of Object.entries(args || {})) if (v !== undefined && v !== null) out[k] = v;
  return out;
}

// A command this build does not register yet is refused as "not found": the page treats it as
// an ordinary failure. Every other refusal stays a rejection.
export async function call(name, args) {
  try {
    return await bridge.core.invoke(name, clean(args));
  } catch (e) {
    if (typeof e === "string" && e === `Command ${name} not found`)
      return { ok: false, error_code: "command_not_found", message: e };
    throw e;
  }
}

// A list answer carries no "ok"; a failure always has "ok": false.
export function failed(answer) {
  return !answer || typeof answer !== "object" || answer.ok === false;
}

export function listen(event, handler) {
  return bridge.event.listen(event, (e) => handler(e && e.payload));
}

export const api = {
  status: () => call("hub_status", {}),
  listChannels: () => call("vadu_list_channels"),
  testEmail: (settings, secret) => call("vadu_test_email", { settings, secret }),
  connectEmail: (settings, secret) => call("vadu_connect_email", { settings, secret }),
  microsoftSignIn: (address) => call("vadu_microsoft_sign_in", { address }),
  disconnect: (channelAccountId) => call("vadu_disconnect_channel", { channelAccountId }),
  healthCheck: (channelAccountId) => call("vadu_health_check", { channelAccountId }),
  syncNow: (channelAccountId) => call("vadu_sync_now", { channelAccountId }),
  listSkipped: (channelAccountId) => call("vadu_list_skipped", { channelAccountId }),
  listThreads: (a) => call("vadu_list_threads", { channelAccountId: a.channelAccountId, destination: a.destination, cursor: a.cursor }),
  listMessages: (threadId, cursor) => call("vadu_list_messages", { threadId, cursor }),
  markRead: (channelAccountId, threadKey, upToMs) => call("vadu_mark_read", { channelAccountId, threadKey, upToMs }),
  markUnread: (channelAccountId, messageId) => call("vadu_mark_unread", { channelAccountId, messageId }),
  folderCounts: () => call("vadu_folder_counts"),
  reset: (confirm) => call("vadu_reset_local_data", { confirm }),
  draftGet: (a) => call("vadu_draft_get", a),
  draftAddPart: (a) => call("vadu_draft_add_part", a),
  draftEditPart: (a) => call("vadu_draft_edit_part", a),
  draftRemovePart: (a) => call("vadu_draft_remove_part", a),
  draftDiscard: (draftId) => call("vadu_draft_discard", { draftId }),
  draftSend: (a) => call("vadu_draft_send", a),
  draftTranslate: (draftId, targetLang) => call("vadu_draft_translate", { draftId, targetLang }),
  signatureGet: () => call("vadu_get_signature_policy"),
  signatureSet: (lineEnabled) => call("vadu_set_signature_policy", { lineEnabled }),
  search: (query) => call("vadu_search", { query }),
  aiGet: () => call("vadu_ai_get"),
  aiSet: (config) => call("vadu_ai_set", { config }),
  aiSetKey: (slot, key) => call("vadu_ai_set_key", { slot, key }),
  aiForgetKey: (slot) => call("vadu_ai_forget_key", { slot }),
  aiTest: (slot) => call("vadu_ai_test", { slot }),
  proposals: () => call("vadu_setup_proposals_list"),
  proposalConfirm: (id, password, smtpPassword) => call("vadu_setup_proposal_confirm", { id, password, smtpPassword }),
  proposalReject: (id) => call("vadu_setup_proposal_reject", { id }),
  chatGet: () => call("vadu_setup_chat_get"),
  chatSend: (text) => call("vadu_setup_chat_send", { text }),
  chatReset: () => call("vadu_setup_chat_reset"),
  linkGet: () => call("vadu_assistant_link_get"),
  linkSet: (enabled) => call("vadu_assistant_link_set", { enabled }),
  linkPair: () => call("vadu_assistant_link_pair"),
  linkRevoke: (clientId) => call("vadu_assistant_link_revoke", { clientId }),
};
