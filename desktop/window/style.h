#pragma once
// The window's look: a warm light palette with teal buttons and orange accents.
#include <QString>

namespace marvolane {

QString window_style_sheet();

}  // namespace marvolane
