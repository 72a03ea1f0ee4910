#include "app/pages/chat/chat_format.h"

#include <QTextDocument>

// Placeholder bodies; the rules come with their tests.
namespace app::chat {

std::vector<MarkdownPiece> parseInlineMarkdown(const QString& line) { return {MarkdownPiece{line}}; }
std::vector<MarkdownPiece> parseMarkdown(const QString& text) { return {MarkdownPiece{text}}; }
void writeMarkdown(QTextDocument& document, const QString& text, const MarkdownStyle&) {
  document.setPlainText(text);
}
QString formatTime(qint64, const QDateTime&, const QTimeZone&) { return {}; }
QString formatTime(qint64) { return {}; }
FileContent parseFileContent(const QString& content) { return {content, {}, content.toLower()}; }
FileTile fileTileFor(const QString&) { return {QStringLiteral("file-earmark"), QColor(0xFF9E9E9E)}; }
QStringList extractMentions(const QString&) { return {}; }

}  // namespace app::chat
