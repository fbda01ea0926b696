// The permission editor of the client, group and user Permissions tabs: pick a resource, pick
// one of its permissions, Add lists it in the page, the trash buttons take entries out again,
// and Save posts the whole list. Loaded by the three pages after utils.js; the picker markup is
// partials/permission_picker.html (#resourceSelect, #permissionSelect, #btnAddPermission).
"use strict";

// config: dataId (the JSON script element with entries and, where the page has them, readOnly
// and the ids the save needs), bodyId (the table body), removeFunction (the page's global
// function the trash buttons call with the row's index), url(data) and payload(data, ids) of
// the save, and saved(result, data), run with the save's answer.
function createPermissionEditor(config) {
  const state = { data: null, list: [] };

  function render() {
    const body = document.getElementById(config.bodyId);
    body.textContent = "";
    if (state.list.length === 0) {
      const row = body.insertRow();
      const cell = row.insertCell();
      cell.colSpan = 2;
      cell.className = "text-center text-base-content/60";
      cell.textContent = "No permissions assigned";
      return;
    }
    state.list.forEach((entry, index) => {
      const row = body.insertRow();
      row.setAttribute("data-permission", entry.value);
      const scope = row.insertCell();
      scope.className = "font-mono break-anywhere";
      scope.textContent = entry.value;
      const actions = row.insertCell();
      actions.className = "whitespace-nowrap text-right";
      if (!state.data.readOnly) {
        actions.innerHTML = getTrashCanMarkup("", config.removeFunction + "(" + index + ")", { index: index });
      }
    });
  }

  function remove(index) {
    state.list.splice(index, 1);
    render();
  }

  // Fills the permission list with the chosen resource's permissions.
  function loadPermissions() {
    const resources = document.getElementById("resourceSelect");
    const permissions = document.getElementById("permissionSelect");
    permissions.textContent = "";
    permissions.add(new Option("Select a permission", ""));
    if (resources.value === "") {
      return;
    }
    sendAjaxRequest({
      url: "/admin/get-permissions?resourceId=" + encodeURIComponent(resources.value),
      method: "GET",
      modalId: "modalDialog",
      callback: (result) => {
        const resourceIdentifier = resources.options[resources.selectedIndex].text;
        for (const p of result.Permissions) {
          permissions.add(new Option(resourceIdentifier + ":" + p.PermissionIdentifier, String(p.Id)));
        }
      },
    });
  }

  function add() {
    const permissions = document.getElementById("permissionSelect");
    if (permissions.value === "") {
      showModalDialog("modalDialog", "Permission", "Please select a permission.");
      return;
    }
    const id = Number(permissions.value);
    if (has(id)) {
      showModalDialog("modalDialog", "Permission", "The permission is already in the list.");
      return;
    }
    state.list.push({ id: id, value: permissions.options[permissions.selectedIndex].text });
    render();
  }

  function has(id) {
    return state.list.some((entry) => entry.id === id);
  }

  function save(button) {
    sendAjaxRequest({
      url: config.url(state.data),
      method: "POST",
      bodyData: config.payload(state.data, state.list.map((entry) => entry.id)),
      modalId: "modalDialog",
      loadingElement: button,
      loadingClasses: "btn-disabled",
      callback: (result) => config.saved(result, state.data),
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    state.data = JSON.parse(document.getElementById(config.dataId).textContent);
    state.list = state.data.entries;
    render();
    const resources = document.getElementById("resourceSelect");
    if (resources) {
      resources.addEventListener("change", loadPermissions);
      document.getElementById("btnAddPermission").addEventListener("click", add);
    }
  });

  return { remove: remove, has: has, save: save, data: () => state.data };
}
