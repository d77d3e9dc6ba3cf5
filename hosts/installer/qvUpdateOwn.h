// What is the installer's own: the places and keys an install of a layout
// writes. The manifest only records what an install made; the uninstall
// removes an item of it only when it is one of these, compared on resolved
// paths (the real folder the item lies in, then its name), so "..",
// doubled slashes and links in a line cannot take it anywhere else:
//   file   a deliverable in the install folder
//   entry  "Uninstall.desktop" in the install folder, the programs
//          folder's shortcut (text 33 in either language)
//   link   the plug-in's link in the plug-in folder
//   key    the plug-in's key under either root of the registry store
//   store  the registry store
//   dir    the folders an install may make to hold these: the install
//          folder and the two above it (<prefix>/lib/quovanta), the
//          programs folder and the two above it, the plug-in folder and
//          the one above it, the store's folder and the one above it;
//          never the home or a folder above it
//
// Threads: stateless, any thread.
#pragma once
#include <string>

#include "CQVUpdateManifest.h"
#include "QVUpdateLayout.h"

// True when the item is the installer's own; its path then becomes the
// layout's spelling of that place, so that later comparisons are exact.
bool qvUpdateOwnItem(const QVUpdateLayout& layout, QVManifestItem& item);

// The programs folder's uninstall shortcut in a language: text 33 with
// ".desktop" for ".lnk".
std::string qvUpdateProgramsLinkName(uint32_t lang);
// The plug-in's key under a root of the registry store.
std::string qvUpdatePluginKey(const std::string& root);
