// A Swing text area that writes its text to the file named by its argument
// at every change (through a temporary file, so a reader never sees half).
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import javax.swing.JFrame;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.SwingUtilities;
import javax.swing.event.DocumentEvent;
import javax.swing.event.DocumentListener;

public class JavaEditor {
  public static void main(String[] args) {
    final Path out = Paths.get(args[0]);
    final Path tmp = Paths.get(args[0] + ".tmp");
    SwingUtilities.invokeLater(() -> {
      JFrame frame = new JFrame("murmex-java");
      JTextArea area = new JTextArea(10, 40);
      area.getDocument().addDocumentListener(new DocumentListener() {
        void save() {
          try {
            Files.write(tmp, area.getText().getBytes(StandardCharsets.UTF_8));
            Files.move(tmp, out, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
          } catch (Exception e) {
            System.exit(3);
          }
        }
        public void insertUpdate(DocumentEvent e) { save(); }
        public void removeUpdate(DocumentEvent e) { save(); }
        public void changedUpdate(DocumentEvent e) { save(); }
      });
      frame.add(new JScrollPane(area));
      frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
      frame.pack();
      frame.setVisible(true);
      area.requestFocusInWindow();
      try {
        Files.write(Paths.get(args[0] + ".ready"), new byte[0]);
      } catch (Exception e) {
        System.exit(3);
      }
    });
  }
}
