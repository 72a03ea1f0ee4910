#pragma once
// The named colours of the screens and the palette seeded from the accent.
#include <QColor>
#include <QPalette>
#include <array>

namespace app::theme {

inline const QColor kAccent = QColor::fromRgba(0xFF08CFBB);        // selection, modes, primary action
inline const QColor kPageBackground = Qt::white;
inline const QColor kStatusGrey = QColor::fromRgba(0xFFA6B1B6);    // transitional tunnel states
inline const QColor kStatusLightGrey = QColor::fromRgba(0xFFC3CCCE);  // disconnected hints
inline const QColor kFavoriteAmber = QColor::fromRgba(0xFFFFB300);
inline const QColor kBannerBackground = QColor::fromRgba(0xFFFFF3CD);
inline const QColor kBannerText = QColor::fromRgba(0xFF856404);
inline const QColor kBadgeRed = QColor::fromRgba(0xFFE53935);
inline const QColor kText = QColor::fromRgba(0xFF1F2A2E);
inline const QColor kSecondaryText = QColor::fromRgba(0xFF6B7A80);
inline const QColor kBorderGrey = QColor::fromRgba(0xFFDCE2E4);
inline const QColor kControlBackground = QColor::fromRgba(0xFFF6F8F9);
inline const QColor kFlagPlaceholder = QColor::fromRgba(0xFFE0E0E0);  // flag box without a flag
inline const QColor kBarrier = QColor::fromRgba(0x8A000000);       // behind dialogs
inline const QColor kDialogBackground = Qt::white;

// Controls of the screen kit and what the pages draw beside them.
inline const QColor kOnColour = Qt::white;                          // text and marks on accent, red or dark fills
inline const QColor kCardBackground = Qt::white;                    // boxes and cards on the page
inline const QColor kSwitchThumbOff = QColor::fromRgba(0xFF9EA9AD);
inline const QColor kSwitchTrackOff = kBorderGrey;
inline const QColor kFocusMark = QColor::fromRgba(0xFF05897C);      // the keyboard focus ring: a darker accent
inline const QColor kInactiveGrey = QColor::fromRgba(0xFF9E9E9E);   // the mode not in force, latency figures
inline const QColor kNoticeBackground = QColor::fromRgba(0xFFFFF3E0);
inline const QColor kNoticeBar = QColor::fromRgba(0xFFFB8C00);
inline const QColor kNoticeText = QColor::fromRgba(0xFF8A4B00);
inline const QColor kWarningOrange = QColor::fromRgba(0xFFFF9800);
inline const QColor kFailureRed = kBadgeRed;                        // failure message bars
inline const QColor kSignalMedium = QColor::fromRgba(0xFFFFB156);
inline const QColor kSignalWeak = QColor::fromRgba(0xFFFF6B6B);
inline const QColor kSignalInactive = QColor::fromRgba(0xFFE0E0E0);
inline const QColor kMessageBarBackground = QColor::fromRgba(0xFF323232);
inline const QColor kDarkCard = QColor::fromRgba(0xDD222222);       // the progress overlay's dark card
// Behind the white controls of the media viewers, so that they show on light pictures too.
inline const QColor kMediaScrim = QColor::fromRgba(0x66000000);
// How much of a disabled control's drawing shows.
inline constexpr double kDisabledOpacity = 0.4;
// Overlays, sheets and the application style (focus, check boxes, scroll bars, disabled controls).
inline const QColor kDestructive = kBadgeRed;                       // destructive rows of a sheet
inline const QColor kProgressTrack = QColor::fromRgba(0xFFE6ECEE);     // the unfilled part of the ring
inline const QColor kSheetBackground = Qt::white;
inline const QColor kSheetPressed = QColor::fromRgba(0xFFF0F3F4);
inline const QColor kCheckBorder = QColor::fromRgba(0xFF9EA9AD);
inline const QColor kScrollHandle = QColor::fromRgba(0x66000000);
inline const QColor kScrollHandleHover = QColor::fromRgba(0x99000000);
inline const QColor kDisabledFill = QColor::fromRgba(0xFFE6EAEB);      // a disabled control's fill
inline const QColor kDisabledText = QColor::fromRgba(0xFFA6B1B6);
// The notice box's error tone.
inline const QColor kErrorBoxBackground = QColor::fromRgba(0xFFFDECEA);
inline const QColor kErrorBoxBar = kBadgeRed;
inline const QColor kErrorBoxText = QColor::fromRgba(0xFFB3261E);
// The support chat's home: the administrator label, the private-chat entry's
// icon, the tiles' lines.
inline const QColor kAdminLabelBackground = QColor::fromRgba(0xFFFFF4D6);
inline const QColor kAdminLabelText = QColor::fromRgba(0xFFB26A00);  // amber, dark enough to read
inline const QColor kSupportAgentBlue = QColor::fromRgba(0xFF42A5F5);
inline const QColor kTileDivider = QColor::fromRgba(0xFFEEF1F2);

// The chat's message rows.
inline const QColor kChatOwnBubble = QColor::fromRgba(0xFFE8FBF8);     // light teal
inline const QColor kChatOtherBubble = Qt::white;
inline const QColor kChatBubbleShadow = QColor::fromRgba(0x14000000);
inline const QColor kChatHighlight = QColor::fromRgba(0x30FFAB00);     // a row scrolled to, at full level
inline const QColor kChatPinned = QColor::fromRgba(0xFFFFA000);        // the pinned mark
inline const QColor kChatAdminLabel = QColor::fromRgba(0xFFFF9800);    // behind the administrator's name
inline const QColor kChatNickname = kSecondaryText;
inline const QColor kChatTime = kInactiveGrey;                      // lighter than the nickname
inline const QColor kChatSystemText = kInactiveGrey;
inline const QColor kChatQuoteBackground = QColor::fromRgba(0xFFEFF2F3);
inline const QColor kChatQuoteText = kSecondaryText;
inline const QColor kChatMediaBox = QColor::fromRgba(0xFFE4E8EA);      // image and video boxes before a picture
inline const QColor kChatBrokenImage = kInactiveGrey;
inline const QColor kChatPlayButton = QColor::fromRgba(0x73000000);
inline const QColor kChatVideoLabel = QColor::fromRgba(0x66000000);   // behind the label on a video
inline const QColor kChatFileSize = kInactiveGrey;
inline const QColor kChatCodeBackground = QColor(0, 0, 0, 13);          // inline code: black at 5 %

// Avatar fills: one of twelve picked by a hash of the name, blue-grey without a name.
inline constexpr std::array<QRgb, 12> kAvatarPalette = {
    0xFF2196F3, 0xFF9C27B0, 0xFF009688, 0xFFFF9800, 0xFFE91E63, 0xFF3F51B5,
    0xFF4CAF50, 0xFFF44336, 0xFFFF5722, 0xFF00BCD4, 0xFFFFC107, 0xFF03A9F4,
};
inline const QColor kAvatarEmpty = QColor::fromRgba(0xFF607D8B);

// The chat room.
inline const QColor kChatRoomBackground = QColor::fromRgba(0xFFF2F5F6);  // behind the message bubbles
inline const QColor kPinnedBarBackground = QColor::fromRgba(0xFFFFF8E1);  // pale amber
inline const QColor kPinnedIcon = QColor::fromRgba(0xFFFFA000);

// The chat's user detail: a connected tunnel and the latency chips.
inline const QColor kVpnConnectedGreen = QColor::fromRgba(0xFF4CAF50);
inline const QColor kLatencyFast = kVpnConnectedGreen;                 // below 100 ms
inline const QColor kLatencyMedium = QColor::fromRgba(0xFFFFC107);     // below 200 ms, amber
inline const QColor kLatencySlow = QColor::fromRgba(0xFFFF9800);       // 200 ms and more, orange
inline const QColor kUserDetailBackground = QColor::fromRgba(0xFFF2F4F5);  // light grey behind the cards
inline const QColor kDetailValueText = QColor::fromRgba(0xFF424242);   // a row's value, dark grey
inline const QColor kDetailHint = QColor::fromRgba(0xFFBDBDBD);        // the empty section's text
inline const QColor kDetailDisconnectedBox = QColor::fromRgba(0xFFF5F5F5);

// The type tiles of chat file messages, one colour per group of extensions.
inline const QColor kFileTilePdf = QColor::fromRgba(0xFFFF5252);      // red accent
inline const QColor kFileTileText = QColor::fromRgba(0xFF607D8B);     // blue-grey
inline const QColor kFileTileWord = QColor::fromRgba(0xFF2196F3);     // blue
inline const QColor kFileTileSheet = QColor::fromRgba(0xFF4CAF50);    // green
inline const QColor kFileTileSlides = QColor::fromRgba(0xFFFF9800);   // orange
inline const QColor kFileTileArchive = QColor::fromRgba(0xFFFFC107);  // amber
inline const QColor kFileTileAudio = QColor::fromRgba(0xFF9C27B0);    // purple
inline const QColor kFileTileOther = QColor::fromRgba(0xFF9E9E9E);    // grey

// A light scheme derived from the accent as seed, on a white page.
QPalette seededPalette();

}  // namespace app::theme
