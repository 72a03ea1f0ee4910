# The program's icon: a packaged SVG (bootstrap-icons, scripts/install-deps)
# in the accent colour, rendered to .ico by tools/icon_tool at build time.
set(TOLVO_APP_ICON_SVG /usr/share/bootstrap-icons/svg/shield-lock-fill.svg)
set(TOLVO_APP_ICON_COLOR "#08CFBB")
if(NOT EXISTS ${TOLVO_APP_ICON_SVG})
  message(FATAL_ERROR "${TOLVO_APP_ICON_SVG} is missing: install bootstrap-icons (scripts/install-deps)")
endif()
