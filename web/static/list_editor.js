// The list editor of a client's Redirect URIs and Web origins tabs: the page holds the whole
// list, Add and the trash buttons change it in the page, and Save posts all of it (entries added
// here have id 0). Loaded by the two pages after utils.js.
"use strict";

// config: dataId (the JSON script element with clientId, readOnly, entries), bodyId (the table
// body), inputId (the new-entry field), rowAttribute (set on each row to its value), emptyText,
// title (of the dialogs), invalidMessage, duplicateMessage, saveTitle, path (the tab's path
// below the client, also the save's), listKey (the body's member holding the values), and
// normalise(text): the value to list, or "" when the text is not acceptable.
function createListEditor(config) {
  const state = { clientId: 0, readOnly: false, list: [] };

  function render() {
    const body = document.getElementById(config.bodyId);
    body.textContent = "";
    if (state.list.length === 0) {
      const row = body.insertRow();
      const cell = row.insertCell();
      cell.colSpan = 2;
      cell.className = "text-center text-base-content/60";
      cell.textContent = config.emptyText;
      return;
    }
    state.list.forEach((entry, index) => {
      const row = body.insertRow();
      row.setAttribute(config.rowAttribute, entry.value);
      const value = row.insertCell();
      value.className = "font-mono break-anywhere";
      value.textContent = entry.value;
      const actions = row.insertCell();
      actions.className = "whitespace-nowrap text-right";
      if (!state.readOnly) {
        actions.innerHTML = getTrashCanMarkup("", "", { index: index });
        actions.firstElementChild.onclick = () => remove(index);
      }
    });
  }

  function remove(index) {
    state.list.splice(index, 1);
    render();
  }

  function add() {
    const input = document.getElementById(config.inputId);
    const value = config.normalise(input.value.trim());
    if (value === "") {
      showModalDialog("modalDialog", config.title, config.invalidMessage);
      return;
    }
    if (state.list.some((entry) => entry.value === value)) {
      showModalDialog("modalDialog", config.title, config.duplicateMessage);
      return;
    }
    state.list.push({ id: 0, value: value });
    input.value = "";
    render();
  }

  function save(button) {
    const bodyData = { clientId: state.clientId, ids: state.list.map((entry) => entry.id) };
    bodyData[config.listKey] = state.list.map((entry) => entry.value);
    sendAjaxRequest({
      url: "/admin/clients/" + state.clientId + "/" + config.path,
      method: "POST",
      bodyData: bodyData,
      modalId: "modalDialog",
      loadingElement: button,
      loadingClasses: "btn-disabled",
      callback: (result) => {
        if (!result.Success) {
          showModalDialog("modalDialog", config.saveTitle, escapeAttribute(result.Error));
          return;
        }
        window.location.reload();
      },
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    const data = JSON.parse(document.getElementById(config.dataId).textContent);
    state.clientId = data.clientId;
    state.readOnly = data.readOnly;
    state.list = data.entries;
    render();
  });

  return { add: add, remove: remove, save: save };
}
