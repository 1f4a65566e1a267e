#pragma once

// The tabs of the Settings window, in their order.

enum class QMSettingsTab { general, mail, integrations, backups, legal };
