// The chat page of harlune-relay. It talks to one public URL of the relay
// that serves it: the link's "#url=...&token=..." (an anonymous session) or
// "?endpoint=<slug>" (a workspace endpoint, whose API key the user types).
// The key and the conversation live in this page's memory only. Model
// output is only ever inserted as text, never as markup.
"use strict";

(function () {
  const el = {
    target: document.getElementById("target"),
    keyRow: document.getElementById("key-row"),
    key: document.getElementById("key"),
    connect: document.getElementById("connect"),
    model: document.getElementById("model"),
    reload: document.getElementById("reload"),
    newChat: document.getElementById("new-chat"),
    main: document.getElementById("main"),
    error: document.getElementById("error"),
    status: document.getElementById("status"),
    log: document.getElementById("log"),
    input: document.getElementById("input"),
    send: document.getElementById("send"),
    stop: document.getElementById("stop"),
  };

  const state = {
    base: "",          // the public URL, without a trailing "/"
    key: "",           // consumer token or API key; memory only
    model: "",
    messages: [],      // the conversation sent with each request
    controller: null,  // aborts the answer being streamed
  };

  // A failure already put in words for the user.
  class Problem extends Error {}

  function showError(text) {
    el.error.textContent = text;
    el.error.hidden = !text;
  }

  function showStatus(text) {
    el.status.textContent = text;
  }

  function busy() {
    return state.controller !== null;
  }

  function updateControls() {
    const ready = state.model !== "" && state.key !== "";
    el.input.disabled = !ready;
    el.send.disabled = !ready || busy();
    el.send.hidden = busy();
    el.stop.hidden = !busy();
    el.model.disabled = busy() || el.model.options.length === 0;
    el.reload.disabled = busy() || state.base === "";
  }

  // ---- the link ----------------------------------------------------------

  function readLink() {
    const fragment = new URLSearchParams(location.hash.replace(/^#/, ""));
    const query = new URLSearchParams(location.search);
    const url = fragment.get("url");
    if (url) {
      let parsed;
      try {
        parsed = new URL(url);
      } catch (e) {
        throw new Problem("The link's address (url=) is not a web address.");
      }
      if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
        throw new Problem("The link's address (url=) must start with http:// or https://.");
      }
      if (parsed.origin !== location.origin) {
        throw new Problem("This page only talks to the relay that serves it (" + location.origin +
                          "), but the link points to " + parsed.origin + ".");
      }
      const token = fragment.get("token") || "";
      if (!/^[\x20-\x7e]*$/.test(token)) throw new Problem("The link's token holds characters that cannot be sent.");
      if (token) {
        // The token leaves the address bar, so it is neither bookmarked nor
        // seen over a shoulder; it stays in this page's memory.
        history.replaceState(null, "", location.pathname + location.search + "#url=" + encodeURIComponent(url));
      }
      return { base: url.replace(/\/+$/, ""), key: token, label: url.replace(/\/+$/, "") };
    }
    const endpoint = query.get("endpoint");
    if (endpoint) {
      const base = new URL("e/" + encodeURIComponent(endpoint), location.href);
      return { base: base.origin + base.pathname, key: "", label: "endpoint " + endpoint + " (" + base.origin + base.pathname + ")" };
    }
    throw new Problem("This page needs the link harlune prints (\"Try it in your browser\"): " +
                      "it names the URL to chat with.");
  }

  // ---- requests ----------------------------------------------------------

  function authHeaders(extra) {
    return Object.assign({ Authorization: "Bearer " + state.key }, extra || {});
  }

  function parseJSON(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  // What the server said about a refusal, from the error shapes of the
  // OpenAI, Anthropic, Gemini and Ollama APIs.
  function serverMessage(text) {
    const body = parseJSON(text);
    if (body && typeof body === "object") {
      if (body.error && typeof body.error === "object" && typeof body.error.message === "string") return body.error.message;
      if (typeof body.error === "string") return body.error;
      if (typeof body.message === "string") return body.message;
    }
    return "";
  }

  function serverCode(text) {
    const body = parseJSON(text);
    if (body && body.error && typeof body.error === "object") return String(body.error.code || body.error.type || "");
    return "";
  }

  function explain(status, text, model) {
    let words;
    switch (status) {
      case 401:
        words = "The token or API key was not accepted (401). Check the link, or enter the key again.";
        break;
      case 403:
        words = "The relay refused this request (403).";
        break;
      case 404:
        words = model
          ? "The model \"" + model + "\" is not offered here (404). Pick another one from the list."
          : "The relay does not know this URL (404): the session may have ended.";
        break;
      case 408:
        words = "The request took too long to send (408).";
        break;
      case 413:
        words = "The conversation is too long for the relay (413). Start a new chat.";
        break;
      case 503:
        words = serverCode(text) === "busy"
          ? "The machine is busy (503). Try again in a moment."
          : "No machine is online for this URL right now (503). Start harlune on the machine and try again.";
        break;
      case 502:
        words = "The machine could not answer (502).";
        break;
      case 504:
        words = "The machine did not answer in time (504).";
        break;
      default:
        words = "The request failed (HTTP " + status + ").";
    }
    const said = serverMessage(text);
    return said ? words + " The server said: " + said : words;
  }

  async function request(path, init) {
    try {
      return await fetch(state.base + path, Object.assign({ cache: "no-store", credentials: "omit" }, init));
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      throw new Problem("Could not reach the relay at " + state.base + " (the network or the relay is down).");
    }
  }

  // The model names of one list form; null when this form is not offered.
  async function modelList(path, pick) {
    const res = await request(path, { headers: authHeaders() });
    const text = await res.text().catch(() => "");
    if (res.status === 404) return null;
    if (!res.ok) throw new Problem(explain(res.status, text, ""));
    const body = parseJSON(text);
    if (!body || typeof body !== "object") return null;
    return pick(body).filter((name) => typeof name === "string" && name !== "");
  }

  async function loadModels() {
    showError("");
    showStatus("Loading the models...");
    el.model.replaceChildren();
    state.model = "";
    updateControls();
    try {
      let names = await modelList("/v1/models", (b) => (Array.isArray(b.data) ? b.data : []).map((m) => m && m.id));
      if (names === null) {
        names = await modelList("/api/tags", (b) => (Array.isArray(b.models) ? b.models : []).map((m) => m && (m.name || m.model)));
      }
      if (names === null) throw new Problem(explain(404, "", ""));
      names = Array.from(new Set(names)).sort();
      for (const name of names) {
        const option = document.createElement("option");
        option.value = name;
        option.textContent = name;
        el.model.appendChild(option);
      }
      if (names.length === 0) {
        showStatus("");
        showError("No models are offered at this URL yet. Reload once the machine has one.");
      } else {
        state.model = names[0];
        el.model.value = state.model;
        showStatus(names.length === 1 ? "1 model available." : names.length + " models available.");
        el.input.disabled = false;
        el.input.focus();
      }
    } catch (e) {
      showStatus("");
      showError(e instanceof Problem ? e.message : "Could not load the models: " + e);
      if (e instanceof Problem && /\(401\)/.test(e.message)) askForKey();
    }
    updateControls();
  }

  // ---- the conversation ----------------------------------------------------

  function nearBottom() {
    return el.main.scrollHeight - el.main.scrollTop - el.main.clientHeight < 80;
  }

  function scrollDown(wasNear) {
    if (wasNear) el.main.scrollTop = el.main.scrollHeight;
  }

  function addMessage(role, who, text) {
    const wasNear = nearBottom();
    const item = document.createElement("li");
    item.className = "msg " + role;
    const name = document.createElement("span");
    name.className = "who";
    name.textContent = who;
    const body = document.createElement("div");
    body.className = "text";
    const content = document.createTextNode(text);
    body.appendChild(content);
    const meta = document.createElement("div");
    meta.className = "meta";
    item.append(name, body, meta);
    el.log.appendChild(item);
    scrollDown(wasNear);
    return { item, content, meta };
  }

  function seconds(ms) {
    return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(2) + " s";
  }

  // Reads a server-sent event stream to its end, calling `onData` with
  // each event's data.
  async function readEvents(reader, onData) {
    const decoder = new TextDecoder();
    let buffer = "";
    let data = [];
    for (;;) {
      const { value, done } = await reader.read();
      buffer += done ? decoder.decode() : decoder.decode(value, { stream: true });
      const lines = buffer.split("\n");
      buffer = done ? "" : lines.pop();
      for (const raw of lines) {
        const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
        if (line === "") {
          if (data.length > 0) onData(data.join("\n"));
          data = [];
        } else if (line.startsWith("data:")) {
          data.push(line.slice(line.startsWith("data: ") ? 6 : 5));
        }
      }
      if (done) {
        if (data.length > 0) onData(data.join("\n"));
        return;
      }
    }
  }

  async function send() {
    const text = el.input.value;
    if (busy() || !state.model || !state.key || text.trim() === "") return;
    showError("");
    showStatus("");
    state.messages.push({ role: "user", content: text });
    const asked = addMessage("user", "You", text);
    el.input.value = "";
    const answer = addMessage("assistant", state.model, "");
    answer.item.setAttribute("aria-busy", "true");
    const controller = new AbortController();
    state.controller = controller;
    updateControls();

    const started = performance.now();
    let firstAt = 0;
    let lastAt = 0;
    let chunks = 0;
    let usageTokens = 0;
    let finished = false;
    let reading = false;
    let ending = "";  // why the answer ended early, in words

    const onData = (data) => {
      if (data === "[DONE]") {
        finished = true;
        return;
      }
      const event = parseJSON(data);
      if (!event || typeof event !== "object") return;
      if (event.error) {
        const said = typeof event.error === "string" ? event.error : event.error.message || "";
        throw new Problem("The machine reported an error mid-answer" + (said ? ": " + said : "."));
      }
      const choice = Array.isArray(event.choices) ? event.choices[0] : null;
      const piece = choice ? (choice.delta && choice.delta.content) || choice.text : "";
      if (typeof piece === "string" && piece !== "") {
        const wasNear = nearBottom();
        answer.content.appendData(piece);
        scrollDown(wasNear);
        chunks++;
        lastAt = performance.now();
        if (!firstAt) {
          firstAt = lastAt;
          answer.meta.textContent = "first token after " + seconds(firstAt - started);
        }
      }
      if (choice && choice.finish_reason) finished = true;
      if (event.usage && Number.isFinite(event.usage.completion_tokens)) usageTokens = event.usage.completion_tokens;
    };

    try {
      const res = await request("/v1/chat/completions", {
        method: "POST",
        headers: authHeaders({ "Content-Type": "application/json", Accept: "text/event-stream" }),
        body: JSON.stringify({ model: state.model, stream: true, messages: state.messages }),
        signal: controller.signal,
      });
      if (!res.ok) {
        const body = await res.text().catch(() => "");
        throw new Problem(explain(res.status, body, state.model));
      }
      if (!res.body) throw new Problem("This browser cannot read a streamed answer.");
      reading = true;
      await readEvents(res.body.getReader(), onData);
      if (!finished) ending = "cut off: the answer ended before it was complete";
    } catch (e) {
      if (e && e.name === "AbortError") {
        ending = "stopped";
      } else if (e instanceof Problem) {
        showError(e.message);
        ending = "cut off";
        if (/\(401\)/.test(e.message)) askForKey();
      } else if (reading) {
        ending = "cut off: the connection was lost mid-answer";
        showError("The connection was lost mid-answer; what arrived is kept above.");
      } else {
        ending = "cut off";
        showError("Something went wrong: " + e);
      }
    } finally {
      controller.abort();  // releases the connection on every way out
      state.controller = null;
    }

    const answered = answer.content.data;
    if (answered === "") {
      // Nothing came: the question goes back to the box, to send again.
      state.messages.pop();
      answer.item.remove();
      asked.meta.textContent = "not answered";
      if (el.input.value === "") el.input.value = text;
    } else {
      state.messages.push({ role: "assistant", content: answered });
      const facts = ["first token after " + seconds(firstAt - started)];
      const tokens = usageTokens || chunks;
      const span = (lastAt - firstAt) / 1000;
      facts.push((usageTokens ? "" : "~") + tokens + (tokens === 1 ? " token" : " tokens"));
      if (tokens > 1 && span > 0) facts.push((tokens / span).toFixed(1) + " tokens/s");
      if (ending) facts.push(ending);
      answer.meta.textContent = facts.join(" \u00b7 ");
      answer.meta.classList.toggle("cut", ending !== "");
      if (ending) answer.item.dataset.ending = ending.startsWith("stopped") ? "stopped" : "cut";
    }
    answer.item.setAttribute("aria-busy", "false");
    updateControls();
    if (!el.input.disabled) el.input.focus();
  }

  function stop() {
    if (state.controller) state.controller.abort();
  }

  function newChat() {
    stop();
    state.messages = [];
    el.log.replaceChildren();
    showError("");
    showStatus("");
    el.input.focus();
  }

  // ---- the key -------------------------------------------------------------

  function askForKey() {
    el.keyRow.hidden = false;
    el.key.focus();
  }

  function connectWithKey() {
    const key = el.key.value.trim();
    if (key === "") {
      showError("Enter the API key first.");
      return;
    }
    if (!/^[\x20-\x7e]+$/.test(key)) {
      showError("The key holds characters that cannot be sent in a request header.");
      return;
    }
    state.key = key;
    el.key.value = "";  // kept in memory, not in the page
    el.keyRow.hidden = true;
    loadModels();
  }

  // ---- wiring ----------------------------------------------------------------

  el.connect.addEventListener("click", connectWithKey);
  el.key.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      connectWithKey();
    }
  });
  el.model.addEventListener("change", () => {
    state.model = el.model.value;
    updateControls();
  });
  el.reload.addEventListener("click", () => {
    if (state.key) loadModels();
    else askForKey();
  });
  el.newChat.addEventListener("click", newChat);
  // A new link pasted into this tab changes only the fragment, which loads
  // nothing by itself: start over with it.
  window.addEventListener("hashchange", () => location.reload());
  el.send.addEventListener("click", send);
  el.stop.addEventListener("click", stop);
  el.input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape" && busy()) {
      stop();
    }
  });

  try {
    const link = readLink();
    state.base = link.base;
    state.key = link.key;
    el.target.textContent = "Chatting with " + link.label;
    if (state.key) loadModels();
    else askForKey();
  } catch (e) {
    showError(e instanceof Problem ? e.message : String(e));
  }
  updateControls();
})();
