// Helpers shared by the page scripts: dialogs, icon buttons, JSON requests to the server, and the
// small behaviours of the layouts (menu groups, duration hints, theme preview).
"use strict";

// The hidden form field that carries the masked CSRF token; JSON requests echo it in a header.
const CSRF_FIELD_NAME = "csrf_token";

function getCsrfToken() {
  const field = document.querySelector('input[name="' + CSRF_FIELD_NAME + '"]');
  return field ? field.value : null;
}

// Fills the dialog with that id and opens it. The title is set as text, the message as HTML
// (callers pass markup they built). The first action belongs to the primary button (Close, Yes,
// OK), the second to the other one (No, Cancel); each button closes the dialog first.
function showModalDialog(id, title, message, firstButtonAction, secondButtonAction) {
  const dialog = document.getElementById(id);
  if (!dialog) {
    return;
  }
  const titleElement = dialog.querySelector("[data-modal-title]");
  const messageElement = dialog.querySelector("[data-modal-message]");
  if (titleElement) {
    titleElement.textContent = title;
  }
  if (messageElement) {
    messageElement.innerHTML = message;
  }
  const wire = (selector, action) => {
    const button = dialog.querySelector(selector);
    if (!button) {
      return;
    }
    button.onclick = (event) => {
      event.preventDefault();
      dialog.close();
      if (typeof action === "function") {
        action();
      }
    };
  };
  wire("[data-modal-first]", firstButtonAction);
  wire("[data-modal-second]", secondButtonAction);
  if (typeof dialog.showModal === "function") {
    dialog.showModal();
  } else {
    dialog.setAttribute("open", "");
  }
}

function escapeAttribute(value) {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;");
}

function dataAttributesMarkup(dataAttributes) {
  if (!dataAttributes) {
    return "";
  }
  return Object.keys(dataAttributes)
    .map((key) => " data-" + escapeAttribute(key) + '="' + escapeAttribute(dataAttributes[key]) + '"')
    .join("");
}

function iconButtonMarkup(classes, onclick, dataAttributes, label, path) {
  return (
    '<button type="button" class="btn btn-ghost btn-sm btn-square ' + escapeAttribute(classes || "") + '"' +
    ' title="' + label + '" aria-label="' + label + '"' +
    (onclick ? ' onclick="' + escapeAttribute(onclick) + '"' : "") +
    dataAttributesMarkup(dataAttributes) + ">" +
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" class="w-5 h-5">' + path + "</svg>" +
    "</button>"
  );
}

// Markup of a small "remove" icon button.
function getTrashCanMarkup(classes, onclick, dataAttributes) {
  return iconButtonMarkup(classes, onclick, dataAttributes, "Remove",
    '<path d="M4 7h16"/><path d="M10 11v6M14 11v6"/><path d="M6 7l1 13h10l1-13"/><path d="M9 7V4h6v3"/>');
}

// Markup of a small "edit" icon button.
function getEditMarkup(classes, onclick, dataAttributes) {
  return iconButtonMarkup(classes, onclick, dataAttributes, "Edit",
    '<path d="M4 20h4L19 9l-4-4L4 16v4z"/><path d="M13.5 6.5l4 4"/>');
}

// Returns a function that runs `fn` once calls to it have paused for `wait` milliseconds.
function debounce(fn, wait) {
  let timer = null;
  return function (...args) {
    clearTimeout(timer);
    timer = setTimeout(() => fn.apply(this, args), wait);
  };
}

const LOADING_ATTRIBUTE = "data-loading";

// Sends a JSON request and hands the parsed answer to `callback`.
// props: url, method, bodyData (object or text), modalId (dialog for failures), loadingElement,
// loadingClasses (added while the request runs), callback.
function sendAjaxRequest(props) {
  const loadingElement = props.loadingElement || null;
  const loadingClasses = (props.loadingClasses || "").split(/\s+/).filter(Boolean);
  if (loadingElement) {
    if (loadingElement.hasAttribute(LOADING_ATTRIBUTE)) {
      return; // a repeated click while the first request runs
    }
    loadingElement.setAttribute(LOADING_ATTRIBUTE, "");
    loadingElement.setAttribute("aria-busy", "true");
    loadingElement.classList.add(...loadingClasses);
  }
  const done = () => {
    if (loadingElement) {
      loadingElement.removeAttribute(LOADING_ATTRIBUTE);
      loadingElement.removeAttribute("aria-busy");
      loadingElement.classList.remove(...loadingClasses);
    }
  };
  const showError = (title, message) => {
    if (props.modalId) {
      showModalDialog(props.modalId, title, message);
    }
  };

  const headers = {
    "Content-Type": "application/json; charset=UTF-8",
    Accept: "application/json",
    "X-Requested-With": "XMLHttpRequest",
  };
  const csrfToken = getCsrfToken();
  if (csrfToken !== null) {
    headers["X-CSRF-Token"] = csrfToken;
  }
  const method = (props.method || "GET").toUpperCase();
  const init = { method: method, headers: headers, credentials: "same-origin" };
  if (props.bodyData !== undefined && props.bodyData !== null && method !== "GET" && method !== "HEAD") {
    init.body = typeof props.bodyData === "string" ? props.bodyData : JSON.stringify(props.bodyData);
  }

  fetch(props.url, init)
    .then((response) =>
      response.text().then((text) => {
        let json = null;
        try {
          json = text ? JSON.parse(text) : null;
        } catch (e) {
          json = null;
        }
        return { response: response, json: json };
      }))
    .then(({ response, json }) => {
      done();
      if (response.status === 401) {
        showError("Session expired", "Your session has expired. Please refresh the page and sign in again.");
        return;
      }
      if (!response.ok) {
        if (json && typeof json === "object") {
          showError("Server error", escapeAttribute(json.error_description || json.error || "Unknown error."));
        } else {
          showError("Error", "The server answered with status " + response.status + ".");
        }
        return;
      }
      if (typeof props.callback === "function") {
        props.callback(json);
      }
    })
    .catch((error) => {
      done();
      showError("Error", escapeAttribute(error && error.message ? error.message : String(error)));
    });
}

// Seconds as "1 day, 2 hours, 3 minutes, 4 seconds" (needs humanize-duration.js on the page).
function humanizeSeconds(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n < 0 || typeof humanizeDuration !== "function") {
    return "";
  }
  return humanizeDuration(n * 1000, { units: ["d", "h", "m", "s"], round: true, conjunction: " and ", serialComma: false });
}

// Inputs with data-humanize-target="<id>" show their value in seconds, humanized, in that element.
function bindDurationHints(root) {
  (root || document).querySelectorAll("input[data-humanize-target]").forEach((input) => {
    const target = document.getElementById(input.getAttribute("data-humanize-target"));
    if (!target) {
      return;
    }
    const update = () => {
      target.textContent = input.value.trim() === "" ? "" : humanizeSeconds(input.value);
    };
    input.addEventListener("input", update);
    update();
  });
}

// Shows the page in another theme at once (the settings page previews a choice with it).
function previewTheme(name) {
  if (name) {
    document.documentElement.setAttribute("data-theme", name);
  } else {
    document.documentElement.removeAttribute("data-theme");
  }
}

// Side-menu groups (<details data-menu-group="name">) keep their open or closed state for the
// browser tab.
function restoreMenuGroups() {
  document.querySelectorAll("details[data-menu-group]").forEach((group) => {
    const key = "menu-group:" + group.getAttribute("data-menu-group");
    let saved = null;
    try {
      saved = window.sessionStorage.getItem(key);
    } catch (e) {
      saved = null;
    }
    if (saved === "open") {
      group.open = true;
    } else if (saved === "closed") {
      group.open = false;
    }
    group.addEventListener("toggle", () => {
      try {
        window.sessionStorage.setItem(key, group.open ? "open" : "closed");
      } catch (e) {
        // storage may be disabled; the menu still works, it just forgets
      }
    });
  });
}

document.addEventListener("DOMContentLoaded", () => {
  restoreMenuGroups();
  bindDurationHints(document);
});
